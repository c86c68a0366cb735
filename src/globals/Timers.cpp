// Timers: setTimeout, setInterval and their clear functions, and
// queueMicrotask.
//
// Each timer is one TimerRecord holding its libuv handle, the callback and
// its extra arguments. The task's TimerTable (a part of the task) maps the
// script-visible id (a positive integer) to the record while the timer can
// still fire; clearing or the last firing of a one-shot takes it out of the
// table and closes the handle, and the close callback frees the record. A
// task that ends first destroys its table, which closes the timers still in
// it through the same path.
#include <cmath>
#include <map>
#include <vector>

#include "base/Errors.h"
#include "base/Strings.h"
#include "globals/Globals.h"
#include "runtime/CallbackScope.h"
#include "runtime/ScriptExceptionScope.h"
#include "runtime/ScriptWrapped.h"
#include "runtime/Task.h"

namespace {

// Pending timers one task may have at once.
constexpr size_t kMaxTimers = 100000;

class TimerTable;

struct TimerRecord {
  uv_timer_t handle;
  TimerTable* table;
  int32_t id;
  bool repeat;
  // uv_hrtime() at which the first firing is due; 0 once it has fired.
  uint64_t due;
  v8::Global<v8::Function> callback;
  std::vector<v8::Global<v8::Value>> arguments;
};

void closeTimer(TimerRecord* timer);

// The pending timers of a task by their script-visible id.
class TimerTable : public TaskPart {
 public:
  explicit TimerTable(Task* task) : TaskPart(task) {}
  // At task end: the timers still pending are closed.
  ~TimerTable() override {
    while (!timers.empty()) closeTimer(timers.begin()->second);
  }

  // The next free id, counting up from 1 and wrapping.
  int32_t newId() {
    int32_t id;
    do {
      id = _nextId;
      _nextId = _nextId == INT32_MAX ? 1 : _nextId + 1;
    } while (timers.count(id) != 0);
    return id;
  }

  std::map<int32_t, TimerRecord*> timers;

 private:
  int32_t _nextId = 1;
};

void onTimerClosed(uv_handle_t* handle) {
  delete static_cast<TimerRecord*>(handle->data);
}

// Takes the timer out of the table and closes it; the record goes in the
// close callback. The engine handles are released at once.
void closeTimer(TimerRecord* timer) {
  timer->table->timers.erase(timer->id);
  timer->callback.Reset();
  timer->arguments.clear();
  uv_close(reinterpret_cast<uv_handle_t*>(&timer->handle), onTimerClosed);
}

void onTimer(uv_timer_t* handle) {
  TimerRecord* timer = static_cast<TimerRecord*>(handle->data);
  if (timer->due != 0) {
    uint64_t now = uv_hrtime();
    if (now < timer->due) {
      uint64_t rest = (timer->due - now + 999999) / 1000000;
      uv_timer_start(handle, onTimer, rest, uv_timer_get_repeat(handle));
      return;
    }
    timer->due = 0;
  }
  Task* task = timer->table->task();
  v8::Isolate* isolate = task->isolate();
  CallbackScope scope(task);
  v8::Local<v8::Function> callback = timer->callback.Get(isolate);
  std::vector<v8::Local<v8::Value>> arguments;
  arguments.reserve(timer->arguments.size());
  for (auto& argument : timer->arguments) {
    arguments.push_back(argument.Get(isolate));
  }
  // A one-shot timer is done before its callback runs, so clearing it from
  // inside the callback finds nothing; an interval stays until cleared.
  if (!timer->repeat) closeTimer(timer);
  callback
      ->Call(scope.context(), v8::Undefined(isolate),
             static_cast<int>(arguments.size()), arguments.data())
      .IsEmpty();
}

// The delay in whole milliseconds: negative, NaN and infinite delays and
// those below 1 ms fire as soon as possible. The shortest timeout is 1 ms:
// libuv runs a 0 ms timer started from a timer callback in the same pass,
// so a chain of them would starve I/O.
uint64_t delayOf(v8::Isolate* isolate, v8::Local<v8::Value> value, bool* ok) {
  double delay = 0;
  *ok = value->NumberValue(isolate->GetCurrentContext()).To(&delay);
  if (!std::isfinite(delay) || delay < 2) return 1;
  return delay >= 9007199254740992.0 ? UINT64_C(9007199254740992)
                                     : static_cast<uint64_t>(delay);
}

enum class Repeat { kOnce, kEvery };
// Whether a pending timer keeps the task's loop running: script timers do;
// those of the libraries' own deadlines (AbortSignal.timeout) do not.
enum class Hold { kLoop, kNothing };

void startTimer(const v8::FunctionCallbackInfo<v8::Value>& info, Repeat repeats,
                Hold hold, const char* name) {
  bool repeat = repeats == Repeat::kEvery;
  v8::Isolate* isolate = info.GetIsolate();
  Task* task = Task::get(isolate);
  v8::HandleScope handleScope(isolate);
  if (!info[0]->IsFunction()) {
    throwError(isolate, std::string(name) + "(): callback is not a function",
               ErrorKind::kTypeError);
    return;
  }
  bool ok;
  uint64_t timeout = delayOf(isolate, info[1], &ok);
  if (!ok) return;
  // Timer records live outside the engine's heap and its limits, so their
  // number is bounded here.
  TimerTable* table = task->part<TimerTable>();
  if (table->timers.size() >= kMaxTimers) {
    throwError(isolate,
               std::string(name) + "(): too many pending timers (" +
                   std::to_string(kMaxTimers) + ")",
               ErrorKind::kRangeError);
    return;
  }

  int32_t id = table->newId();
  TimerRecord* timer = new TimerRecord;
  timer->table = table;
  timer->id = id;
  timer->repeat = repeat;
  timer->callback.Reset(isolate, info[0].As<v8::Function>());
  for (int i = 2; i < info.Length(); ++i) {
    timer->arguments.emplace_back(isolate, info[i]);
  }
  uv_timer_init(task->loop(), &timer->handle);
  timer->handle.data = timer;
  uv_update_time(task->loop());
  uint64_t now = uv_hrtime();
  timer->due = timeout < (UINT64_MAX - now) / 1000000
                   ? now + timeout * UINT64_C(1000000)
                   : UINT64_MAX;
  uv_timer_start(&timer->handle, onTimer, timeout, repeat ? timeout : 0);
  if (hold == Hold::kNothing) {
    uv_unref(reinterpret_cast<uv_handle_t*>(&timer->handle));
  }
  table->timers[id] = timer;
  info.GetReturnValue().Set(id);
}

void setInterval(const v8::FunctionCallbackInfo<v8::Value>& info) {
  startTimer(info, Repeat::kEvery, Hold::kLoop, "setInterval");
}

// Clears a timer of either kind; anything that is not the id of a pending
// timer is ignored.
void clearTimer(const v8::FunctionCallbackInfo<v8::Value>& info) {
  TimerTable* table = Task::get(info.GetIsolate())->findPart<TimerTable>();
  if (table == nullptr || !info[0]->IsNumber()) return;
  double id = info[0].As<v8::Number>()->Value();
  if (!(id >= 1 && id <= INT32_MAX)) return;
  auto entry = table->timers.find(static_cast<int32_t>(id));
  if (entry == table->timers.end() || entry->first != id) return;
  closeTimer(entry->second);
}

// A queued callback runs through this trampoline so that an exception it
// throws is reported like any other uncaught exception.
void runMicrotask(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  ScriptExceptionScope exceptionScope(Task::get(isolate));
  v8::Local<v8::Function> callback = info.Data().As<v8::Function>();
  callback
      ->Call(isolate->GetCurrentContext(), v8::Undefined(isolate), 0, nullptr)
      .IsEmpty();
}

void queueMicrotask(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::HandleScope handleScope(isolate);
  if (!info[0]->IsFunction()) {
    throwError(isolate, "queueMicrotask(): callback is not a function",
               ErrorKind::kTypeError);
    return;
  }
  v8::Local<v8::Function> trampoline;
  if (!v8::Function::New(isolate->GetCurrentContext(), runMicrotask, info[0])
           .ToLocal(&trampoline)) {
    return;
  }
  isolate->EnqueueMicrotask(trampoline);
}

}  // namespace

void setTimeout(const v8::FunctionCallbackInfo<v8::Value>& info) {
  startTimer(info, Repeat::kOnce, Hold::kLoop, "setTimeout");
}

void setBackgroundTimeout(const v8::FunctionCallbackInfo<v8::Value>& info) {
  startTimer(info, Repeat::kOnce, Hold::kNothing, "setTimeout");
}

void installTimers(v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> global) {
  auto function = [&](const char* name, v8::FunctionCallback callback) {
    installFunction(isolate, global, name, callback);
  };
  function("clearTimeout", clearTimer);
  function("setInterval", setInterval);
  function("clearInterval", clearTimer);
  function("queueMicrotask", queueMicrotask);
}
