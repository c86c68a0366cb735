// ChildTask: a task's handle on one neighbour process.
//
// In a parent there is one per child, behind the script `Task` object; in a
// child one stands for the parent, behind the `parent` global. Each holds
// the neighbour's peer id and the packet channel to it.
//
// Parent side: constructed -> spawned (channel reading) -> exited (the exit
// callback has run: the channel is closed, the peer id is out of the task's
// children, every request still waiting on the child has been rejected and
// the references it held to our exports are gone) -> closed (the process
// and pipe handles have finished closing) -> collected. Until it is closed
// the ChildTask holds its script object strongly (the native hold of
// ScriptWrapped), so onExit runs even for a Task the script has dropped;
// afterwards the collector frees both once the script lets go. onExit is a
// hidden property of the script object, never a handle of its own, so a
// callback that refers to its Task does not keep it alive. Child side: the
// parent's ChildTask keeps its hold for the whole task.
#pragma once

#include <uv.h>
#include <v8.h>

#include <cstdint>
#include <deque>
#include <vector>

#include "runtime/ScriptWrapped.h"
#include "runtime/TaskLimits.h"
#include "tasks/CpuShare.h"
#include "tasks/PacketChannel.h"
#include "tasks/Spawner.h"
#include "tasks/TaskOutput.h"

class Task;
typedef int32_t promiseid_t;

// Packet types exchanged between tasks.
enum MessageType : int32_t {
  kResolvePromise = 0,
  kRejectPromise = 1,
  kInvokeExport = 2,
  kReleaseExport = 3,
  kReleaseImport = 4,
  kSetTrusted = 5,
  kActivate = 6,
  kExecute = 7,
  kExit = 8,
  kGetStatistics = 9,
  kSetImports = 10,
  kGetExports = 11,
};

// What `new Task(options)` was given. Every key is read here.
struct TaskOptions {
  TaskLimits limits;
  DecodeBudget decodeBudget;
  // Takes the child's standard output and error when set (TaskOutput.h).
  v8::Local<v8::Function> onOutput;
  OutputLimits outputLimits;
  // Milliseconds a child may take nothing it is owed once its requests
  // wait (PacketChannel.h).
  uint64_t stallTimeout = PacketChannel::kStallTimeout;
  // Executes the program for this task, even with a spawner at hand.
  bool exec = false;
  // The share of one CPU the child may use over cpuWindow milliseconds
  // (CpuShare.h); 0 for no bound.
  double cpuShare = 0;
  uint64_t cpuWindow = CpuShare::kDefaultWindowMs;
};

// Reads the options object (undefined for none). On a bad key it throws a
// TypeError or RangeError and returns false.
bool parseTaskOptions(v8::Local<v8::Context> context,
                      v8::Local<v8::Value> given, TaskOptions* options);

// Which packets back-pressure may hold back (PacketChannel.h): all but
// answers and releases.
bool isRequestMessage(int32_t type);
// A neighbour that took nothing it is owed past the channel's stall
// timeout is broken.
void onPeerStalled(void* userData);

class ChildTask : public ScriptWrapped<ChildTask> {
 public:
  static const char kTagValue;
  static constexpr const void* kTag = &kTagValue;

  explicit ChildTask(Task* task);
  ~ChildTask();
  ChildTask(const ChildTask&) = delete;
  ChildTask& operator=(const ChildTask&) = delete;

  // Adds the `Task` constructor to a trusted task's global template.
  static void install(v8::Isolate* isolate,
                      v8::Local<v8::ObjectTemplate> global);

  // Releases queued by the collector go first, so nothing overtakes them.
  int send(MessageType type, const void* data, size_t length) {
    if (!_queuedReleases.empty()) flushReleases();
    return _channel.send(type, data, length);
  }
  int send(MessageType type, PacketBuffer* payload) {
    if (!_queuedReleases.empty()) flushReleases();
    return _channel.send(type, payload);
  }
  // A release of one of this neighbour's exports, found by the collector;
  // many are written together after the collection (or before the next
  // packet to this neighbour) instead of one write each.
  void queueRelease(int32_t id);
  void flushReleases();

  // Lifetime hooks of ScriptWrapped: the task's end closes the handles
  // and the object goes once they have closed.
  void onTaskEnd();

  // Closes the pipe and the process handle; once both have closed the
  // native hold is dropped (or, at the task's end, the object deleted).
  void closeHandles();

  PacketChannel _channel;
  int32_t _id = -1;
  uv_process_t _process;

  // Sends a signal to the process while it has not been seen ending.
  // Any signal but those of the CPU share's duty cycle ends the throttling
  // (a stopped child is continued, so that it can end).
  void signalProcess(int signal);

  bool _spawned = false;
  // Made by the spawner: its pid and a pidfd for it (else _process).
  bool _forked = false;
  pid_t _pid = -1;
  int _pidfd = -1;
  // The process has ended (parent side); it must not be signalled again.
  bool _exited = false;
  // The neighbour is gone: nothing is sent and nothing more will arrive.
  bool _gone = false;
  // Proxies of this neighbour's exports with a call it has not yet
  // acknowledged, in the order of the calls (it acknowledges in order).
  std::deque<struct ImportRecord*> _calledImports;
  // The trust flag last sent, and whether the child was ever activated
  // with it set (parent side).
  bool _trustedSent = false;
  bool _activatedTrusted = false;
  // The child's output, when its parent takes it; closed with the child.
  TaskOutput* _output = nullptr;
  std::vector<int32_t> _queuedReleases;
  // What one message from this neighbour may decode to.
  DecodeBudget _decodeBudget;

  // Child side: the end of the parent's pipe.
  static void onParentGone(void* userData);

 private:
  // Starts the child process on the channel's pipe; a libuv error code.
  int spawn(const TaskOptions& given);
  // Executes the program with fds (as for Spawner::spawn) as its 0-4.
  int executeProgram(const TaskOptions& given,
                     const int fds[Spawner::kChildDescriptors]);
  static void onSpawnedExit(void* owner, int64_t status, int signal);
  // The CPU share's way to signal the child (CpuShare.h).
  static void onCpuSignal(void* owner, int signal);
  // The process has ended: what is left of it is settled and onExit runs.
  void exited(int64_t status, int signal);
  static void onHandleClosed(void* userData);
  static void onProcessClosed(uv_handle_t* handle);
  static void onOutputEnded(void* userData);
  void handleClosed();

  // Holds the child to its CPU share, when it has one (parent side).
  CpuShare* _cpuShare = nullptr;
  // Loop handles (pipe, process) not yet closed.
  int _openHandles = 0;
  bool _closing = false;
  bool _channelClosed = false;
  bool _taskEnded = false;

  static void construct(const v8::FunctionCallbackInfo<v8::Value>& info);
  static void onProcessExit(uv_process_t* process, int64_t status, int signal);
};
