// Task: the script runtime of one process.
//
// One isolate, one current context, one event loop, the promise table and
// the module cache. What the task knows of its neighbours (children, the
// parent, exports, imports) is the tasks layer's, in parts of the task
// (Task::part) that it owns through its registry of natives. Every native
// callback finds its
// Task through Task::get(isolate), which reads the isolate's data slot 0.
//
// The Task lives on the entry point's stack for the whole run. Engine handles
// it keeps are persistent; they are all released before the isolate is
// disposed (see the destructor).
#pragma once

#include <uv.h>
#include <v8.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/PromiseTable.h"
#include "runtime/TaskLimits.h"
#include "runtime/TaskWatchdog.h"

// Adds globals or services of the layers above to a task's global template.
// The entry point, above every layer, hands its lists to Task::setGlobals
// and Task::setServices.
typedef void (*InstallServices)(v8::Isolate* isolate,
                                v8::Local<v8::ObjectTemplate> global);
// Adds what must go on the global object of a context once it exists.
typedef void (*InstallInContext)(v8::Local<v8::Context> context);

// Array buffers are zero-filled unless the engine asks for raw memory.
// With a watchdog, their bytes count against the task's memory limit.
class NewArrayBufferAllocator : public v8::ArrayBuffer::Allocator {
 public:
  ~NewArrayBufferAllocator() override = default;
  void* Allocate(size_t length) override;
  void* AllocateUninitialized(size_t length) override;
  void Free(void* data, size_t length) override;

  TaskWatchdog* _watchdog = nullptr;
};

class Task;
class ReportSink;

// A layer's own state in a task (the console's counters, the timer table,
// the neighbours of the tasks layer...): made on first use by
// Task::part<T>() and owned through the task's registry of natives, so it
// is destroyed at task end while engine handles are still valid. Each
// layer keeps its part's fields to itself; the task knows only the base.
class TaskPart {
 public:
  explicit TaskPart(Task* task) : _task(task) {}
  virtual ~TaskPart() = default;
  TaskPart(const TaskPart&) = delete;
  TaskPart& operator=(const TaskPart&) = delete;

  Task* task() const { return _task; }

 private:
  Task* _task;
};

// The key of a part type: the build has no RTTI, so each type's key is the
// address of a static of its own.
template <class T>
struct TaskPartKey {
  static const char key;
};
template <class T>
const char TaskPartKey<T>::key = 0;

class Task {
 public:
  explicit Task(const TaskLimits& limits = TaskLimits());
  ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // The task that owns the isolate a callback runs in.
  static Task* get(v8::Isolate* isolate) {
    return static_cast<Task*>(isolate->GetData(0));
  }

  void activate();
  // Runs a script file; false when it could not be loaded or compiled (the
  // error is pending for the caller's scope). A file named *.mjs runs as an
  // ES module: *completion, when asked for, is then the promise of its
  // evaluation (settled after its top-level await), else a later failure
  // is reported as an uncaught exception.
  bool runFile(const char* path, v8::Local<v8::Promise>* completion = nullptr);
  // Runs source text as the task's first script, named `name` (the
  // command line's -e and -p); *result is its completion value. False when
  // it does not compile (the error is pending for the caller's scope).
  bool runSource(const char* name, v8::Local<v8::String> source,
                 v8::Local<v8::Value>* result);
  void runLoop();

  // Promise table.
  promiseid_t newPromise();
  // A promise that only owner's word may settle (see promiseOwnedBy), and
  // the promise itself.
  promiseid_t newPromise(int32_t owner, v8::Local<v8::Promise>* promise);
  v8::Local<v8::Promise> getPromise(promiseid_t id);
  bool promiseOwnedBy(promiseid_t id, int32_t owner) {
    PromiseTable::Entry* entry = _promises.find(id);
    return entry != nullptr && entry->owner == owner;
  }
  // The pending promises owner may settle, oldest first.
  std::vector<promiseid_t> promisesOwnedBy(int32_t owner) const {
    return _promises.ownedBy(owner);
  }
  void resolvePromise(promiseid_t id, v8::Local<v8::Value> value);
  void rejectPromise(promiseid_t id, v8::Local<v8::Value> value);
  // For a call from script whose promise is settled before it returns: no
  // microtask checkpoint here (it would run reactions in the middle of that
  // script); they run once it returns, as for a promise it settled itself.
  void resolvePromiseInScript(promiseid_t id, v8::Local<v8::Value> value);
  void rejectPromiseInScript(promiseid_t id, v8::Local<v8::Value> value);

  v8::Local<v8::Object> statistics();

  v8::Isolate* isolate() const { return _isolate; }
  uv_loop_t* loop() const { return _loop; }
  v8::Local<v8::Context> context() const { return _context.Get(_isolate); }
  // False before the first activate() and once the task is ending: no
  // script may run then.
  bool hasContext() const { return !_context.IsEmpty(); }
  const std::string& name() const { return _name; }
  bool trusted() const { return _trusted; }
  void setTrusted(bool trusted) { _trusted = trusted; }
  // The task's limits and the thread that holds it to them.
  TaskWatchdog& watchdog() { return _watchdog; }
  // Whether a failure (an uncaught exception, an unhandled rejection) has
  // been reported: the process then ends with status 1 once its loop is
  // done. Every failure report sets it.
  bool failureReported() const { return _failureReported; }
  void setFailureReported() { _failureReported = true; }

  // Reports the promises rejected without a handler that still have none
  // (Rejections.cpp): at the end of every loop turn and of a script run.
  void reportUnhandledRejections();

  // The template of wrapper objects with this tag: two internal fields
  // (tag, native), or one (native) for a null tag.
  v8::Local<v8::ObjectTemplate> wrapperTemplate(const void* tag);

  // "Task[<address>:<name>]": the prefix shared by print lines and reports.
  void writePrefix(FILE* stream) const;
  std::string prefix() const;

  // What takes the task's reports in place of standard error (Reports.h),
  // or null; the sink is its setter's, which clears it before it goes.
  ReportSink* reportSink() const { return _reportSink; }
  void setReportSink(ReportSink* sink) { _reportSink = sink; }

  // Module loading (TaskModules.cpp).
  std::string resolveModule(const std::string& name);
  // require(name), installed through taskFunction (CallbackScope.h).
  static void require(Task* task,
                      const v8::FunctionCallbackInfo<v8::Value>& info);

  // True for the global object of any context this task has made.
  bool isGlobalObject(v8::Local<v8::Value> value) const;

  // The globals layer's globals, for every task of the process: those of
  // the global template, installed first, and those set on the global
  // object once the context is made (the console, in place of the
  // engine's own).
  static void setGlobals(InstallServices globals, InstallInContext inContext);
  // The services of the layers above: those every task gets (after the
  // globals) and those only trusted tasks get, for every task of the
  // process.
  static void setServices(InstallServices everyTask, InstallServices trusted);

  // Registers a native the task owns until it ends: destroy runs at task
  // end (engine handles still valid, the loop not yet drained) unless the
  // native has left the registry before.
  void registerNative(void* native, void (*destroy)(void*)) {
    _wrapped[native] = destroy;
  }
  void unregisterNative(void* native) { _wrapped.erase(native); }

  // The part of type T (a TaskPart constructed from the Task*), made on
  // first use; a part asked for after the task has destroyed it at its end
  // is made anew and destroyed in the same pass.
  template <class T>
  T* part() {
    T* found = findPart<T>();
    if (found != nullptr) return found;
    T* made = new T(this);
    _parts.push_back({&TaskPartKey<T>::key, made});
    registerNative(static_cast<TaskPart*>(made), &destroyPart);
    return made;
  }
  // The part of type T, or null when none has been made.
  template <class T>
  T* findPart() const {
    for (const PartSlot& slot : _parts) {
      if (slot.key == &TaskPartKey<T>::key) return static_cast<T*>(slot.part);
    }
    return nullptr;
  }

 private:
  // Few parts per task: a list searched in order beats a map.
  struct PartSlot {
    const void* key;
    TaskPart* part;
  };
  static void destroyPart(void* part);
  // The check handle's callback: the engine's foreground tasks, then the
  // report of the turn's unhandled rejections.
  static void pumpPlatform(uv_check_t* handle);
  // Prints that the script at path runs and names the task after it when
  // it has no name yet (TaskModules.cpp).
  void announceScript(const char* path);
  // The engine's hook for rejections without a handler (Rejections.cpp).
  static void onPromiseRejected(v8::PromiseRejectMessage message);
  // Settles a promise of the table (TaskPromises.cpp).
  enum class Settle { kResolve, kReject };
  void settle(promiseid_t id, v8::Local<v8::Value> value, Settle how,
              bool fromScript);

  // --- Read-only: other layers read these through the accessors above.
  v8::Isolate* _isolate = nullptr;
  uv_loop_t* _loop = nullptr;
  v8::Global<v8::Context> _context;
  std::string _name;
  bool _trusted = false;
  // Set by every failure report (uncaught exception, unhandled rejection):
  // the process then ends with status 1 once its loop is done.
  bool _failureReported = false;
  TaskWatchdog _watchdog;

  // --- Private.
  NewArrayBufferAllocator _allocator;
  PromiseTable _promises;
  // Promises rejected without a handler since the last report, with their
  // reasons (Rejections.cpp).
  std::vector<std::pair<v8::Global<v8::Promise>, v8::Global<v8::Value>>>
      _unhandledRejections;
  // Every context of the task shares this token, so values made before a
  // re-activation stay usable with those made after it.
  v8::Global<v8::Value> _securityToken;
  // Global objects of every context the task has made (weak), so a call
  // through an import proxy can tell a plain call from a method call.
  std::vector<v8::Global<v8::Object>> _globals;
  // Natives still alive (script-wrapped objects, the peers, the parts),
  // with the function that destroys each when the task ends before they
  // have gone.
  std::map<void*, void (*)(void*)> _wrapped;
  std::vector<PartSlot> _parts;
  ReportSink* _reportSink = nullptr;
  uv_check_t _platformPump;
  // The engine's foreground tasks of this isolate still waiting (null
  // without an Engine): the loop pumps only while there are some.
  std::shared_ptr<std::atomic<int>> _foregroundTasks;
  // The template of each kind of wrapper object, by its tag (null for the
  // untagged kind). Made once: the engine keeps what it learns from each
  // template it instantiates, so a fresh one per object would never be
  // given back.
  std::map<const void*, v8::Global<v8::ObjectTemplate>> _wrapperTemplates;
};

// Enters the task's current context for a scope, unless it is the current
// one already (script of that context called in, or the loop runs in it):
// asking costs less than entering and leaving.
class TaskContextScope {
 public:
  explicit TaskContextScope(Task* task)
      : _context(task->context()),
        _entered(task->isolate()->GetCurrentContext() != _context) {
    if (_entered) _context->Enter();
  }
  ~TaskContextScope() {
    if (_entered) _context->Exit();
  }
  TaskContextScope(const TaskContextScope&) = delete;
  TaskContextScope& operator=(const TaskContextScope&) = delete;

  v8::Local<v8::Context> context() const { return _context; }

 private:
  v8::Local<v8::Context> _context;
  bool _entered;
};
