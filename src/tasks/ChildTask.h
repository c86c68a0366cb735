// ChildTask: a task's handle on one neighbour process, as script sees it.
//
// In a parent there is one per child, behind the script `Task` object; in a
// child one stands for the parent, behind the `parent` global. Each is the
// Neighbour the peers know (peer id, channel), the script binding (this
// file's .cpp) and, for a child, its ChildProcess.
//
// Parent side: constructed (the pipe made, the channel reading; what is
// sent waits in the pipe) -> started (the process is made at the first
// activate(), execute(), getExports(), statistics() or kill(), when its
// trust is known: an untrusted child is walled in before its engine
// starts) -> exited (the exit callback has run: the channel is closed, the peer
// id is out of the task's neighbours, every request still waiting on the child
// has been rejected and the references it held to our exports are gone) ->
// closed (the process and pipe handles have finished closing) -> collected.
// Until it is closed the ChildTask holds its script object strongly (the native
// hold of ScriptWrapped), so onExit runs even for a Task the script has
// dropped; afterwards the collector frees both once the script lets go. onExit
// is a hidden property of the script object, never a handle of its own, so a
// callback that refers to its Task does not keep it alive. Child side: the
// parent's ChildTask keeps its hold for the whole task.
#pragma once

#include <v8.h>

#include <cstdint>

#include "runtime/ScriptWrapped.h"
#include "tasks/ChildProcess.h"
#include "tasks/Neighbour.h"
#include "tasks/TaskOptions.h"
#include "tasks/TaskProtocol.h"

class Task;
class TaskOutput;

class ChildTask : public ScriptWrapped<ChildTask>, public Neighbour {
 public:
  static const char kTagValue;
  static constexpr const void* kTag = &kTagValue;

  explicit ChildTask(Task* task);
  ~ChildTask() override;

  // Adds the `Task` constructor to a trusted task's global template.
  static void install(v8::Isolate* isolate,
                      v8::Local<v8::ObjectTemplate> global);

  // Child side: opens the pipe to the parent (descriptors 0, 3 and 4) and
  // makes the `parent` global's object.
  static ChildTask* connectToParent(Task* task);

  // Lifetime hook of ScriptWrapped: the task's end closes the handles and
  // the object goes once they have closed.
  void onTaskEnd();

  // A broken child is killed (signal 9); the parent has no process here.
  void killProcess() override;

 private:
  // The script binding: the constructor and the Task object's members
  // (each bound through ScriptWrapped::method).
  static void construct(Task* task,
                        const v8::FunctionCallbackInfo<v8::Value>& info);
  typedef void Member(ChildTask* child,
                      const v8::FunctionCallbackInfo<v8::Value>& info);
  static Member setTrusted, setImports, onExitGetter, onExitSetter, activate,
      execute, kill;
  // getExports and statistics.
  template <MessageType Type>
  static void sendBareRequest(ChildTask* child,
                              const v8::FunctionCallbackInfo<v8::Value>& info);

  // Hands the channel's packets to the peers and starts reading.
  void startChannel();
  // Makes the process if it is not there yet, walled in unless the trust
  // flag is set. False (with an exception thrown) when it cannot be made:
  // the child is then gone.
  bool ensureStarted();
  // The process has ended: what is left of it is settled and onExit runs.
  static void onExited(void* child, int64_t status, int signal);
  void callOnExit(int64_t status, int signal);
  // Closes the pipe and the process handle; once both have closed the
  // native hold is dropped (or, at the task's end, the object deleted).
  void closeHandles();
  void closeOutput();
  static void onChannelClosed(void* child);
  static void onProcessClosed(void* child);
  static void onOutputEnded(void* child);
  void handleClosed();

  ChildProcess _process;
  // The child's output, when its parent takes it; closed with the child.
  TaskOutput* _output = nullptr;
  // The trust flag last sent, whether the child was ever activated (or
  // its process made) with it set, and whether it was ever activated (or
  // made) without: then it may have run untrusted code, and trust is never
  // granted to it (parent side).
  bool _trustedSent = false;
  bool _activatedTrusted = false;
  bool _ranUntrusted = false;
  // Loop handles (pipe, process) not yet closed.
  int _openHandles = 0;
  bool _closing = false;
  bool _channelClosed = false;
  bool _taskEnded = false;
};
