// ChildProcess: the process of one child task and the pipe to it.
//
// open() makes the task pipe (two one-way pipes and a bulk socket, or one
// socket where pipes would be cut down) and opens the parent's ends on the
// channel; what is sent waits in the pipe. start(), once the child's trust
// is known, hands the child's ends (and its output pipes, with a
// TaskOutput) to a process made by the spawner or, without one or when
// asked, by executing the program; an untrusted child is walled in
// (Sandbox.h) before its engine starts. A forked child is signalled through a
// pidfd, so no other process that got its id can be reached; either kind is
// signalled only until its exit has been seen. The exit is reported once,
// from the loop, to the owner's callback. With a CPU share in its options
// the child is held to it (CpuShare.h) from its start to its end.
#pragma once

#include <sys/types.h>
#include <uv.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/TaskLimits.h"
#include "tasks/CpuShare.h"
#include "tasks/Spawner.h"

class PacketChannel;
class TaskOutput;
struct TaskOptions;

class ChildProcess {
 public:
  typedef void (*ExitCallback)(void* owner, int64_t status, int signal);

  ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // What the child is given by its parent.
  enum class Trust { kUntrusted, kTrusted };

  // Makes a new pipe whose parent ends go to channel (and the child's
  // output to output's pipes, when there is one); the child's ends wait
  // here until start() or forget(). 0 or a libuv error code. Once started,
  // exited(owner, status, signal) runs once when the child ends.
  int open(const TaskOptions& options, PacketChannel* channel,
           TaskOutput* output, ExitCallback exited, void* owner);
  // Makes the process on the pipe opened before: a trusted child runs
  // without walls, an untrusted one walled in unless the options turned
  // the sandbox off for it. The child's ends here are closed either way.
  // 0 or a libuv error code.
  int start(uv_loop_t* loop, Trust trust);
  bool started() const { return _started; }

  // Sends a signal to the process while it has not been seen ending. Any
  // signal but those of the CPU share's duty cycle ends its throttling (a
  // stopped child is continued, so that it can end).
  void signal(int signal);
  bool exited() const { return _exited; }

  // The owner goes: the child's ends still here and the pidfd are closed,
  // and an exit not yet seen will not be reported.
  void forget();
  // An executed child's process handle is open; closeHandle closes it
  // and calls closed(owner) once it has.
  bool handleOpen() const;
  void closeHandle(void (*closed)(void* owner));

 private:
  // Executes the program with fds (as for Spawner::spawn) as its 0-4.
  int execute(uv_loop_t* loop, const SpawnedChild& settings,
              const int fds[Spawner::kChildDescriptors]);
  void closeChildEnds();
  static void onSpawnedExit(void* process, int64_t status, int signal);
  static void onProcessExit(uv_process_t* process, int64_t status, int signal);
  static void onProcessClosed(uv_handle_t* handle);
  void ended(int64_t status, int signal);
  // The CPU share's way to signal the child.
  static void onCpuSignal(void* process, int signal);
  void closeCpuShare();

  uv_process_t _process;
  // What the process is made with, kept from the options.
  TaskLimits _limits;
  bool _exec = false;
  bool _sandbox = true;
  std::vector<std::string> _roots;
  double _cpuShare = 0;
  uint64_t _cpuWindow = 0;
  // The channel to the child, whose stall watch waits while it is stopped.
  PacketChannel* _channel = nullptr;
  // Holds the child to its CPU share from its start to its end.
  CpuShare* _cpuWatch = nullptr;
  // The child's ends of its pipes until it is started (-1 once closed;
  // 1 and 2 stand for this process's own output).
  int _childFds[Spawner::kChildDescriptors] = {-1, -1, -1, -1, -1};
  bool _started = false;
  // Made by the spawner: its pid and a pidfd for it (else _process).
  bool _forked = false;
  pid_t _pid = -1;
  int _pidfd = -1;
  // The process has ended; it must not be signalled again.
  bool _exited = false;
  ExitCallback _exitCallback = nullptr;
  void* _owner = nullptr;
  void (*_closedCallback)(void* owner) = nullptr;
};
