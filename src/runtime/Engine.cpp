/*
 * Starts and stops V8 for the process and wraps its default platform so that waiting foreground
 * tasks can be counted per isolate. V8 asks the wrapper for an isolate's runner; a task posted
 * there is wrapped, counted and handed to the default platform's own runner. The counter is shared
 * by the runner, the wrapped tasks and callers of foregroundTaskCount, so it lives as long as the
 * last of them. The countingPlatform pointer is set by the Engine constructor and cleared by its
 * destructor, and in between it is the way from an isolate to its counter.
 */
#include "runtime/Engine.h"

#include <libplatform/libplatform.h>

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "runtime/Program.h"

namespace {

// A foreground task counted while it waits: the count drops when the task
// has run or its queue is dropped (either way it is destroyed).
class CountedTask : public v8::Task {
 public:
  CountedTask(std::unique_ptr<v8::Task> task,
              std::shared_ptr<std::atomic<int>> count)
      : _task(std::move(task)), _count(std::move(count)) {
    // Relaxed order keeps the number exact but orders no other memory, so a reader must not
    // conclude from the count that other data has become visible.
    _count->fetch_add(1, std::memory_order_relaxed);
  }
  // Since the drop is here and not in Run, a task still counts while it is running.
  ~CountedTask() override { _count->fetch_sub(1, std::memory_order_relaxed); }
  void Run() override { _task->Run(); }

 private:
  std::unique_ptr<v8::Task> _task;
  std::shared_ptr<std::atomic<int>> _count;
};

// An isolate's foreground runner of the default platform, counting what is
// posted to it, so the loop pumps only while something waits.
class CountingRunner : public v8::TaskRunner {
 public:
  CountingRunner(std::shared_ptr<v8::TaskRunner> runner,
                 std::shared_ptr<std::atomic<int>> count)
      : _runner(std::move(runner)), _count(std::move(count)) {}

  // The wrapper is built before the inner call, so the count is already up when the loop can see
  // the task and cannot dip below zero.
  void PostTask(std::unique_ptr<v8::Task> task) override {
    _runner->PostTask(counted(std::move(task)));
  }
  void PostNonNestableTask(std::unique_ptr<v8::Task> task) override {
    _runner->PostNonNestableTask(counted(std::move(task)));
  }
  // A delayed task counts from posting, not from when it is due: the count can be above zero while
  // nothing is ready to run.
  void PostDelayedTask(std::unique_ptr<v8::Task> task, double delay) override {
    _runner->PostDelayedTask(counted(std::move(task)), delay);
  }
  void PostNonNestableDelayedTask(std::unique_ptr<v8::Task> task,
                                  double delay) override {
    _runner->PostNonNestableDelayedTask(counted(std::move(task)), delay);
  }
  // Idle tasks are a separate type and pass through uncounted.
  void PostIdleTask(std::unique_ptr<v8::IdleTask> task) override {
    _runner->PostIdleTask(std::move(task));
  }
  bool IdleTasksEnabled() override { return _runner->IdleTasksEnabled(); }
  bool NonNestableTasksEnabled() const override {
    return _runner->NonNestableTasksEnabled();
  }
  bool NonNestableDelayedTasksEnabled() const override {
    return _runner->NonNestableDelayedTasksEnabled();
  }

 private:
  std::unique_ptr<v8::Task> counted(std::unique_ptr<v8::Task> task) {
    return std::make_unique<CountedTask>(std::move(task), _count);
  }

  std::shared_ptr<v8::TaskRunner> _runner;
  std::shared_ptr<std::atomic<int>> _count;
};

// The default platform with counted foreground runners; everything else is
// the default platform's own. Tasks still run through its PumpMessageLoop.
class CountingPlatform : public v8::Platform {
 public:
  explicit CountingPlatform(v8::Platform* platform) : _platform(platform) {}

  // Makes the entry when the isolate is new, so the counter can be fetched before anything is
  // posted and is the same one the runner will use.
  std::shared_ptr<std::atomic<int>> countOf(v8::Isolate* isolate) {
    std::lock_guard<std::mutex> lock(_mutex);
    return runnerOf(isolate).second;
  }

  v8::PageAllocator* GetPageAllocator() override {
    return _platform->GetPageAllocator();
  }
  v8::ZoneBackingAllocator* GetZoneBackingAllocator() override {
    return _platform->GetZoneBackingAllocator();
  }
  void OnCriticalMemoryPressure() override {
    _platform->OnCriticalMemoryPressure();
  }
  bool OnCriticalMemoryPressure(size_t length) override {
    return _platform->OnCriticalMemoryPressure(length);
  }
  int NumberOfWorkerThreads() override {
    return _platform->NumberOfWorkerThreads();
  }
  std::shared_ptr<v8::TaskRunner> GetForegroundTaskRunner(
      v8::Isolate* isolate) override {
    // The lock covers the map lookup and insertion; the caller gets its own shared pointer and
    // posts without holding it.
    std::lock_guard<std::mutex> lock(_mutex);
    return runnerOf(isolate).first;
  }
  void CallOnWorkerThread(std::unique_ptr<v8::Task> task) override {
    _platform->CallOnWorkerThread(std::move(task));
  }
  void CallBlockingTaskOnWorkerThread(std::unique_ptr<v8::Task> task) override {
    _platform->CallBlockingTaskOnWorkerThread(std::move(task));
  }
  void CallLowPriorityTaskOnWorkerThread(
      std::unique_ptr<v8::Task> task) override {
    _platform->CallLowPriorityTaskOnWorkerThread(std::move(task));
  }
  void CallDelayedOnWorkerThread(std::unique_ptr<v8::Task> task,
                                 double delay) override {
    _platform->CallDelayedOnWorkerThread(std::move(task), delay);
  }
  bool IdleTasksEnabled(v8::Isolate* isolate) override {
    return _platform->IdleTasksEnabled(isolate);
  }
  std::unique_ptr<v8::JobHandle> PostJob(
      v8::TaskPriority priority, std::unique_ptr<v8::JobTask> job) override {
    return _platform->PostJob(priority, std::move(job));
  }
  double MonotonicallyIncreasingTime() override {
    return _platform->MonotonicallyIncreasingTime();
  }
  double CurrentClockTimeMillis() override {
    return _platform->CurrentClockTimeMillis();
  }
  StackTracePrinter GetStackTracePrinter() override {
    return _platform->GetStackTracePrinter();
  }
  v8::TracingController* GetTracingController() override {
    return _platform->GetTracingController();
  }
  void DumpWithoutCrashing() override { _platform->DumpWithoutCrashing(); }
  v8::HighAllocationThroughputObserver* GetHighAllocationThroughputObserver()
      override {
    return _platform->GetHighAllocationThroughputObserver();
  }

 private:
  typedef std::pair<std::shared_ptr<v8::TaskRunner>,
                    std::shared_ptr<std::atomic<int>>>
      Entry;

  // Called with _mutex held. The default platform keeps one queue per
  // isolate for the whole run, and so does this.
  Entry& runnerOf(v8::Isolate* isolate) {
    // The lookup inserts an empty entry for a new isolate; the null runner is what marks it as
    // new.
    Entry& entry = _runners[isolate];
    if (!entry.first) {
      // The counter comes first because the runner takes its share of it on construction.
      entry.second = std::make_shared<std::atomic<int>>(0);
      entry.first = std::make_shared<CountingRunner>(
          _platform->GetForegroundTaskRunner(isolate), entry.second);
    }
    return entry;
  }

  // Not owned: the wrapped platform must outlive this object.
  v8::Platform* _platform;
  std::mutex _mutex;
  std::unordered_map<v8::Isolate*, Entry> _runners;
};

CountingPlatform* countingPlatform = nullptr;

}  // namespace

std::shared_ptr<std::atomic<int>> foregroundTaskCount(v8::Isolate* isolate) {
  if (countingPlatform == nullptr) return nullptr;
  return countingPlatform->countOf(isolate);
}

Engine::Engine(const char* executable, int threads) {
  v8::V8::InitializeICUDefaultLocation(executable);
  _platform = v8::platform::NewDefaultPlatform(threads);
  // The default platform itself is published, not the wrapper, because PumpMessageLoop works on a
  // platform made by NewDefaultPlatform.
  enginePlatform = _platform.get();
  _counting.reset(new CountingPlatform(_platform.get()));
  countingPlatform = static_cast<CountingPlatform*>(_counting.get());
  v8::V8::InitializePlatform(_counting.get());
  v8::V8::Initialize();
}

Engine::~Engine() {
  // V8 goes first, as it may still use the platform while it shuts down; the wrapper then goes
  // before the platform it points to.
  v8::V8::Dispose();
  v8::V8::DisposePlatform();
  countingPlatform = nullptr;
  enginePlatform = nullptr;
  _counting.reset();
  _platform.reset();
}
