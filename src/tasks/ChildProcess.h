// ChildProcess: the process of one child task and the pipe to it.
//
// start() makes the task pipe (two one-way pipes and a bulk socket, or one
// socket where pipes would be cut down), opens the parent's ends on the
// channel, hands the child's ends (and its output pipes, with a TaskOutput)
// to a process made by the spawner or, without one or when asked, by
// executing the program. A forked child is signalled through a pidfd, so
// no other process that got its id can be reached; either kind is
// signalled only until its exit has been seen. The exit is reported once,
// from the loop, to the owner's callback. With a CPU share in its options
// the child is held to it (CpuShare.h) from its start to its end.
#pragma once

#include <sys/types.h>
#include <uv.h>

#include <cstdint>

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

  // Starts the child on a new pipe whose parent ends go to channel (and
  // its output to output's pipes, when there is one); 0 or a libuv error
  // code. exited(owner, status, signal) runs once when it ends.
  int start(uv_loop_t* loop, const TaskOptions& options, PacketChannel* channel,
            TaskOutput* output, ExitCallback exited, void* owner);

  // Sends a signal to the process while it has not been seen ending. Any
  // signal but those of the CPU share's duty cycle ends its throttling (a
  // stopped child is continued, so that it can end).
  void signal(int signal);
  bool exited() const { return _exited; }

  // The owner goes: the pidfd is closed and an exit not yet seen will not
  // be reported.
  void forget();
  // An executed child's process handle is open; closeHandle closes it
  // and calls closed(owner) once it has.
  bool handleOpen() const;
  void closeHandle(void (*closed)(void* owner));

 private:
  // Executes the program with fds (as for Spawner::spawn) as its 0-4.
  int execute(uv_loop_t* loop, const TaskOptions& options,
              const int fds[Spawner::kChildDescriptors]);
  static void onSpawnedExit(void* process, int64_t status, int signal);
  static void onProcessExit(uv_process_t* process, int64_t status, int signal);
  static void onProcessClosed(uv_handle_t* handle);
  void ended(int64_t status, int signal);
  // The CPU share's way to signal the child.
  static void onCpuSignal(void* process, int signal);
  void closeCpuShare();

  uv_process_t _process;
  bool _started = false;
  // Made by the spawner: its pid and a pidfd for it (else _process).
  bool _forked = false;
  pid_t _pid = -1;
  int _pidfd = -1;
  // The process has ended; it must not be signalled again.
  bool _exited = false;
  ExitCallback _exitCallback = nullptr;
  void* _owner = nullptr;
  // The channel to the child, whose stall watch waits while it is stopped.
  PacketChannel* _channel = nullptr;
  CpuShare* _cpuShare = nullptr;
  void (*_closedCallback)(void* owner) = nullptr;
};
