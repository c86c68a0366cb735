// TaskWatchdog: holds a task to its limits (see TaskLimits.h).
//
// Memory: the engine heap is capped when the isolate is made; the heap
// limit callback, the array buffer allocator and a thread that reads the
// process's resident size end the process at once when a limit is passed.
// Time: the loop marks when the task starts running (after each wait and
// each packet) and when it goes back to waiting; the thread reads the CPU
// clock of the loop's thread and stops script that has taken more CPU
// time than the limit since the mark (time the process spends stopped,
// throttled or blocked does not count), and the loop then ends the
// process. Both write a report naming the limit to standard error and exit
// with kExitMemoryLimit or kExitTimeLimit, never through the engine's
// abort. CPU share: a child task's parent ends a child that holds its
// share too long with SIGXCPU, which endOnCpuSignal() turns into the same
// kind of report and kExitCpuShare.
#pragma once

#include <time.h>
#include <uv.h>
#include <v8.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "runtime/TaskLimits.h"

class TaskWatchdog {
 public:
  TaskWatchdog() = default;
  ~TaskWatchdog();
  TaskWatchdog(const TaskWatchdog&) = delete;
  TaskWatchdog& operator=(const TaskWatchdog&) = delete;

  // Starts watching once the isolate and loop exist; does nothing when the
  // limits set none. `task` is the address its reports show.
  void start(const TaskLimits& limits, v8::Isolate* isolate, uv_loop_t* loop,
             const void* task);
  // The task's name for its reports, once it has one (loop thread only).
  void named(const std::string& name);
  // Stops the thread and closes the loop handles.
  void stop();

  // Child tasks: SIGXCPU (from the parent, for the CPU share) ends the
  // process with a report and kExitCpuShare.
  static void endOnCpuSignal();

  // The task starts running script now (a packet, a wake-up).
  void running() {
    if (_watching) _busySince.store(uv_hrtime(), std::memory_order_relaxed);
  }

  // Script was stopped for the time limit; the process ends soon.
  bool ending() const { return _verdict.load() != 0; }

  // Ends the process: the report, then the exit status of the limit.
  [[noreturn]] void passed(int status);

  // Array buffers: true when `length` more bytes stay within the limit.
  bool reserveExternal(size_t length);
  void releaseExternal(size_t length);

 private:
  static void run(void* self);
  static void onPrepare(uv_prepare_t* handle);
  static void onCheck(uv_check_t* handle);
  static void onAsync(uv_async_t* handle);
  static size_t onNearHeapLimit(void* data, size_t current, size_t initial);
  static void onGcEpilogue(v8::Isolate* isolate, v8::GCType type,
                           v8::GCCallbackFlags flags, void* data);
  static void onCpuSignal(int number);
  // Nanoseconds of CPU time the loop's thread has taken (the monotonic
  // clock where that clock cannot be read).
  uint64_t loopCpuTime() const;
  // Writes "<prefix>: <what>; ending.\n" to standard error (any thread, or
  // a signal handler).
  void report(const char* what) const;

  TaskLimits _limits;
  v8::Isolate* _isolate = nullptr;
  // A report's "Task[address:name]": the one without the name until the
  // task has one, then the other, which is never written again; the
  // watching thread may read either.
  static constexpr size_t kPrefixSize = 192;
  char _prefixes[2][kPrefixSize] = {};
  std::atomic<int> _prefix{0};
  const void* _task = nullptr;
  bool _watching = false;
  bool _threadStarted = false;
  // The CPU clock of the loop's thread, when _hasCpuClock.
  clockid_t _cpuClock;
  bool _hasCpuClock = false;
  uv_thread_t _thread;
  uv_prepare_t _prepare;
  uv_check_t _check;
  uv_async_t _async;
  std::atomic<bool> _stopping{false};
  // uv_hrtime() when the task last started running; 0 while it waits.
  std::atomic<uint64_t> _busySince{0};
  // The status the thread asked the loop to exit with.
  std::atomic<int> _verdict{0};
  std::atomic<uint64_t> _external{0};
  std::atomic<uint64_t> _heap{0};
};
