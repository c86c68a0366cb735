// setImmediate and clearImmediate: callbacks run once the current turn's
// I/O has been handled, before the timers of the next turn, in the order
// they were set.
//
// The task's ImmediateQueue (a part of the task) keeps the pending
// callbacks by an id that counts up, so its order is the order they were
// set. A check handle runs them after the loop's poll: those set while it
// runs wait for the next turn, as timers of 0 ms would. An idle handle is
// active while any wait, which keeps the loop alive and stops the poll from
// blocking; the check handle itself is unreferenced. Both handles live in a
// block of their own that the close callbacks free, since the queue goes
// with the task before its loop has finished closing.
#include <uv.h>

#include <map>
#include <vector>

#include "base/Errors.h"
#include "globals/Globals.h"
#include "runtime/CallbackScope.h"
#include "runtime/ScriptWrapped.h"
#include "runtime/Task.h"

namespace {

// Callbacks one task may have waiting at once, as for timers.
constexpr size_t kMaxImmediates = 100000;

struct Immediate {
  v8::Global<v8::Function> callback;
  std::vector<v8::Global<v8::Value>> arguments;
};

struct ImmediateHandles {
  uv_check_t check;
  uv_idle_t idle;
  int open = 2;
};

void onHandleClosed(uv_handle_t* handle) {
  ImmediateHandles* handles = static_cast<ImmediateHandles*>(handle->data);
  if (--handles->open == 0) delete handles;
}

void onIdle(uv_idle_t*) {}

class ImmediateQueue : public TaskPart {
 public:
  explicit ImmediateQueue(Task* task) : TaskPart(task) {
    _handles = new ImmediateHandles;
    uv_check_init(task->loop(), &_handles->check);
    uv_idle_init(task->loop(), &_handles->idle);
    _handles->check.data = this;
    _handles->idle.data = this;
    uv_check_start(&_handles->check, onCheck);
    uv_unref(reinterpret_cast<uv_handle_t*>(&_handles->check));
  }
  ~ImmediateQueue() override {
    _handles->check.data = _handles;
    _handles->idle.data = _handles;
    uv_close(reinterpret_cast<uv_handle_t*>(&_handles->check), onHandleClosed);
    uv_close(reinterpret_cast<uv_handle_t*>(&_handles->idle), onHandleClosed);
  }

  // The id of the new entry, or 0 when the queue is full.
  double add(v8::Isolate* isolate,
             const v8::FunctionCallbackInfo<v8::Value>& info) {
    if (_pending.size() >= kMaxImmediates) return 0;
    double id = ++_lastId;
    Immediate& entry = _pending[id];
    entry.callback.Reset(isolate, info[0].As<v8::Function>());
    for (int i = 1; i < info.Length(); ++i) {
      entry.arguments.emplace_back(isolate, info[i]);
    }
    if (_pending.size() == 1) uv_idle_start(&_handles->idle, onIdle);
    return id;
  }

  void remove(double id) {
    _pending.erase(id);
    if (_pending.empty()) uv_idle_stop(&_handles->idle);
  }

 private:
  static void onCheck(uv_check_t* handle) {
    static_cast<ImmediateQueue*>(handle->data)->runDue();
  }

  // Runs what was set before this pass began; each callback is its own
  // entry into script, with its microtasks run after it.
  void runDue() {
    if (_pending.empty()) return;
    Task* task = this->task();
    v8::Isolate* isolate = task->isolate();
    double last = _lastId;
    while (!_pending.empty() && _pending.begin()->first <= last) {
      CallbackScope scope(task);
      auto first = _pending.begin();
      v8::Local<v8::Function> callback = first->second.callback.Get(isolate);
      std::vector<v8::Local<v8::Value>> arguments;
      arguments.reserve(first->second.arguments.size());
      for (auto& argument : first->second.arguments) {
        arguments.push_back(argument.Get(isolate));
      }
      // Out of the queue before it runs, so clearing it from inside its own
      // callback finds nothing.
      double id = first->first;
      remove(id);
      callback
          ->Call(scope.context(), v8::Undefined(isolate),
                 static_cast<int>(arguments.size()), arguments.data())
          .IsEmpty();
    }
  }

  ImmediateHandles* _handles;
  // Ids are whole numbers below 2^53, so they never wrap.
  double _lastId = 0;
  std::map<double, Immediate> _pending;
};

void setImmediate(Task* task, const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  if (!info[0]->IsFunction()) {
    throwError(isolate, "setImmediate(): callback is not a function",
               ErrorKind::kTypeError);
    return;
  }
  double id = task->part<ImmediateQueue>()->add(isolate, info);
  if (id == 0) {
    throwError(isolate,
               "setImmediate(): too many pending callbacks (" +
                   std::to_string(kMaxImmediates) + ")",
               ErrorKind::kRangeError);
    return;
  }
  info.GetReturnValue().Set(id);
}

// Anything that is not the id of a waiting callback is ignored.
void clearImmediate(Task* task,
                    const v8::FunctionCallbackInfo<v8::Value>& info) {
  ImmediateQueue* queue = task->findPart<ImmediateQueue>();
  if (queue == nullptr || !info[0]->IsNumber()) return;
  queue->remove(info[0].As<v8::Number>()->Value());
}

}  // namespace

void installImmediates(v8::Isolate* isolate,
                       v8::Local<v8::ObjectTemplate> global) {
  installFunction(isolate, global, "setImmediate", taskFunction<setImmediate>);
  installFunction(isolate, global, "clearImmediate",
                  taskFunction<clearImmediate>);
}
