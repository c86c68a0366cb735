#include "runtime/TaskWatchdog.h"

#include <pthread.h>
#include <unistd.h>

#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint64_t kPollNanoseconds = 5 * 1000 * 1000;
// Script stopped for the time limit has this long to return to the loop
// before the thread ends the process itself.
constexpr uint64_t kTerminateGrace = uint64_t(1000) * 1000 * 1000;

uint64_t residentBytes() {
  // statm: total and resident size in pages.
  FILE* file = fopen("/proc/self/statm", "r");
  if (file == nullptr) return 0;
  unsigned long long total = 0;
  unsigned long long resident = 0;
  int fields = fscanf(file, "%llu %llu", &total, &resident);
  fclose(file);
  if (fields != 2) return 0;
  return static_cast<uint64_t>(resident) *
         static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// What a sanitizer build keeps resident besides the task's own memory: a
// block AddressSanitizer frees is not reused at once but waits in its
// quarantine (quarantine_size_mb of ASAN_OPTIONS, 256 MiB unless set),
// resident all the while, however little the task holds. The engine heap
// and array buffers stay bounded by the limit itself in every build.
uint64_t quarantineAllowance() {
#ifdef ISLE_SANITIZE
  int64_t megabytes = 256;
  const char* options = getenv("ASAN_OPTIONS");
  const char* name = "quarantine_size_mb=";
  const char* at = options == nullptr ? nullptr : strstr(options, name);
  if (at != nullptr) {
    int64_t given = strtoll(at + strlen(name), nullptr, 10);
    if (given >= 0) megabytes = given;
  }
  return static_cast<uint64_t>(megabytes) << 20;
#else
  return 0;
#endif
}

// write() may take only part of the text, so the rest is offered again; an error drops what is
// left.
void writeAll(const char* text, size_t length) {
  while (length > 0) {
    ssize_t n = ::write(2, text, length);
    if (n <= 0) return;
    text += n;
    length -= static_cast<size_t>(n);
  }
}

// The process's one task's watchdog, for the CPU share signal's report.
std::atomic<const TaskWatchdog*> processWatchdog{nullptr};

}  // namespace

TaskWatchdog::~TaskWatchdog() {
  stop();
  const TaskWatchdog* self = this;
  processWatchdog.compare_exchange_strong(self, nullptr);
}

void TaskWatchdog::start(const TaskLimits& limits, v8::Isolate* isolate,
                         uv_loop_t* loop, const void* task) {
  _limits = limits;
  _isolate = isolate;
  _task = task;
  snprintf(_prefixes[0], kPrefixSize, "Task[%016" PRIX64 ":]",
           static_cast<uint64_t>(reinterpret_cast<uintptr_t>(task)));
  processWatchdog.store(this);
  if (limits.memoryLimit == 0 && limits.timeLimit == 0) return;
  // Called on the loop's thread.
  _hasCpuClock = pthread_getcpuclockid(pthread_self(), &_cpuClock) == 0;
  _watching = true;
  if (limits.memoryLimit != 0) {
    isolate->AddNearHeapLimitCallback(onNearHeapLimit, this);
    isolate->AddGCEpilogueCallback(onGcEpilogue, this);
  }
  uv_prepare_init(loop, &_prepare);
  _prepare.data = this;
  uv_prepare_start(&_prepare, onPrepare);
  uv_unref(reinterpret_cast<uv_handle_t*>(&_prepare));
  uv_check_init(loop, &_check);
  _check.data = this;
  uv_check_start(&_check, onCheck);
  uv_unref(reinterpret_cast<uv_handle_t*>(&_check));
  uv_async_init(loop, &_async, onAsync);
  _async.data = this;
  uv_unref(reinterpret_cast<uv_handle_t*>(&_async));
  _busySince.store(uv_hrtime());
  _threadStarted = uv_thread_create(&_thread, run, this) == 0;
}

void TaskWatchdog::stop() {
  if (!_watching) return;
  _watching = false;
  _stopping.store(true);
  // Joined before the handles close, because the thread may still call uv_async_send on _async.
  if (_threadStarted) uv_thread_join(&_thread);
  _threadStarted = false;
  uv_close(reinterpret_cast<uv_handle_t*>(&_prepare), nullptr);
  uv_close(reinterpret_cast<uv_handle_t*>(&_check), nullptr);
  uv_close(reinterpret_cast<uv_handle_t*>(&_async), nullptr);
}

void TaskWatchdog::named(const std::string& name) {
  if (_prefix.load() != 0) return;
  snprintf(_prefixes[1], kPrefixSize, "Task[%016" PRIX64 ":%s]",
           static_cast<uint64_t>(reinterpret_cast<uintptr_t>(_task)),
           name.c_str());
  _prefix.store(1, std::memory_order_release);
}

void TaskWatchdog::report(const char* what) const {
  char text[kPrefixSize + 128];
  const char* prefix = _prefixes[_prefix.load(std::memory_order_acquire)];
  // Called from the loop thread, the watching thread or a signal handler:
  // no stdio locks.
  int length = snprintf(text, sizeof(text), "%s: %s; ending.\n", prefix, what);
  if (length > 0)
    writeAll(text, static_cast<size_t>(length) < sizeof(text)
                       ? static_cast<size_t>(length)
                       : sizeof(text) - 1);
}

void TaskWatchdog::passed(int status) {
  char what[96];
  if (status == kExitMemoryLimit) {
    snprintf(what, sizeof(what), "passed its memory limit of %" PRIu64 " bytes",
             _limits.memoryLimit);
  } else {
    snprintf(what, sizeof(what), "passed its time limit of %" PRIu64 " ms",
             _limits.timeLimit);
  }
  report(what);
  _exit(status);
}

void TaskWatchdog::onCpuSignal(int) {
  const TaskWatchdog* self = processWatchdog.load();
  if (self != nullptr) {
    self->report("held its CPU share too long");
  } else {
    static const char text[] = "Task: held its CPU share too long; ending.\n";
    writeAll(text, sizeof(text) - 1);
  }
  _exit(kExitCpuShare);
}

void TaskWatchdog::endOnCpuSignal() {
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = onCpuSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGXCPU, &action, nullptr);
}

uint64_t TaskWatchdog::loopCpuTime() const {
  struct timespec now;
  if (!_hasCpuClock || clock_gettime(_cpuClock, &now) != 0) return uv_hrtime();
  return static_cast<uint64_t>(now.tv_sec) * 1000000000 +
         static_cast<uint64_t>(now.tv_nsec);
}

bool TaskWatchdog::reserveExternal(size_t length) {
  if (_limits.memoryLimit == 0) return true;
  uint64_t after = _external.fetch_add(length) + length;
  if (after + _heap.load(std::memory_order_relaxed) <= _limits.memoryLimit)
    return true;
  _external.fetch_sub(length);
  return false;
}

// Needs the same length that was reserved; a larger one would wrap the unsigned counter.
void TaskWatchdog::releaseExternal(size_t length) {
  if (_limits.memoryLimit != 0) _external.fetch_sub(length);
}

void TaskWatchdog::run(void* data) {
  TaskWatchdog* self = static_cast<TaskWatchdog*>(data);
  uint64_t terminatedAt = 0;
  uint64_t residentLimit =
      self->_limits.memoryLimit + kResidentSlack + quarantineAllowance();
  // The mark of the callback being timed, and the loop thread's CPU time
  // when it began.
  uint64_t timedSince = 0;
  uint64_t cpuAtStart = 0;
  while (!self->_stopping.load()) {
    uv_sleep(static_cast<unsigned>(kPollNanoseconds / 1000000));
    if (self->_limits.memoryLimit != 0 && residentBytes() > residentLimit) {
      self->passed(kExitMemoryLimit);
    }
    if (self->_limits.timeLimit == 0) continue;
    uint64_t now = uv_hrtime();
    if (terminatedAt != 0) {
      if (now - terminatedAt > kTerminateGrace) self->passed(kExitTimeLimit);
      continue;
    }
    uint64_t since = self->_busySince.load(std::memory_order_relaxed);
    if (since == 0) continue;
    uint64_t cpu = self->loopCpuTime();
    if (since != timedSince) {
      // A callback began since the last look: it is counted from its mark,
      // as if it had run all the time since, up to two polls' worth (the
      // process may have been stopped in between).
      timedSince = since;
      uint64_t ran = now > since ? now - since : 0;
      if (ran > 2 * kPollNanoseconds) ran = 2 * kPollNanoseconds;
      cpuAtStart = cpu > ran ? cpu - ran : 0;
    }
    if (cpu - cpuAtStart > self->_limits.timeLimit * 1000 * 1000) {
      terminatedAt = now;
      self->_verdict.store(kExitTimeLimit);
      self->_isolate->TerminateExecution();
      uv_async_send(&self->_async);
    }
  }
}

// Runs just before the loop blocks for I/O, so time spent waiting is not charged to the task.
void TaskWatchdog::onPrepare(uv_prepare_t* handle) {
  TaskWatchdog* self = static_cast<TaskWatchdog*>(handle->data);
  if (self->_verdict.load() != 0) self->passed(self->_verdict.load());
  self->_busySince.store(0, std::memory_order_relaxed);
}

// libuv calls I/O callbacks before check handles, so those must call running() themselves to be
// timed.
void TaskWatchdog::onCheck(uv_check_t* handle) {
  static_cast<TaskWatchdog*>(handle->data)->running();
}

void TaskWatchdog::onAsync(uv_async_t* handle) {
  TaskWatchdog* self = static_cast<TaskWatchdog*>(handle->data);
  if (self->_verdict.load() != 0) self->passed(self->_verdict.load());
}

size_t TaskWatchdog::onNearHeapLimit(void* data, size_t current, size_t) {
  // passed() does not return, so no new heap limit is handed back to the engine.
  static_cast<TaskWatchdog*>(data)->passed(kExitMemoryLimit);
}

void TaskWatchdog::onGcEpilogue(v8::Isolate* isolate, v8::GCType,
                                v8::GCCallbackFlags, void* data) {
  v8::HeapStatistics statistics;
  isolate->GetHeapStatistics(&statistics);
  // reserveExternal() adds this figure, which is as old as the last collection and 0 before the
  // first.
  static_cast<TaskWatchdog*>(data)->_heap.store(statistics.used_heap_size(),
                                                std::memory_order_relaxed);
}
