// The promise table: pending promises by id, so that libuv requests and
// packets carry a small integer instead of an engine handle.
#include "runtime/ScriptExceptionScope.h"
#include "runtime/Task.h"

promiseid_t Task::newPromise() {
  promiseid_t id;
  do {
    id = _nextPromiseId;
    // Unsigned arithmetic: the counter wraps around without overflow.
    _nextPromiseId = static_cast<promiseid_t>(
        static_cast<uint32_t>(_nextPromiseId) + 1);
    // -1 stands for "no promise" in requests and socket fields; after the
    // counter wraps around it must not be handed out.
  } while (id == -1 || _promises.count(id) != 0);
  v8::Local<v8::Promise::Resolver> resolver =
      v8::Promise::Resolver::New(_isolate->GetCurrentContext())
          .ToLocalChecked();
  _promises[id].Reset(_isolate, resolver);
  return id;
}

v8::Local<v8::Promise> Task::getPromise(promiseid_t id) {
  auto entry = _promises.find(id);
  if (entry == _promises.end()) return v8::Local<v8::Promise>();
  return entry->second.Get(_isolate)->GetPromise();
}

namespace {

enum class Settle { kResolve, kReject };

// A settlement from the loop runs the reactions at once; one made during a
// call from script leaves them to run when that script returns (a
// checkpoint there would run them in the middle of it).
void settle(Task* task, promiseid_t id, v8::Local<v8::Value> value,
            Settle how, bool fromScript) {
  auto entry = task->_promises.find(id);
  if (entry == task->_promises.end()) return;
  v8::Isolate* isolate = task->isolate();
  v8::HandleScope handleScope(isolate);
  v8::Local<v8::Promise::Resolver> resolver = entry->second.Get(isolate);
  if (value.IsEmpty()) value = v8::Undefined(isolate);
  v8::Local<v8::Context> context = resolver->GetCreationContext().ToLocalChecked();
  if (how == Settle::kResolve) {
    resolver->Resolve(context, value).IsNothing();
  } else {
    resolver->Reject(context, value).IsNothing();
  }
  if (fromScript) {
    task->_promises.erase(entry);
    return;
  }
  isolate->PerformMicrotaskCheckpoint();
  // The entry stays while the reactions run; they may have settled it again
  // (which did nothing), so it is looked up anew.
  task->_promises.erase(id);
}

}  // namespace

void Task::resolvePromise(promiseid_t id, v8::Local<v8::Value> value) {
  ScriptExceptionScope exceptionScope(this);
  settle(this, id, value, Settle::kResolve, false);
}

void Task::rejectPromise(promiseid_t id, v8::Local<v8::Value> value) {
  ScriptExceptionScope exceptionScope(this);
  settle(this, id, value, Settle::kReject, false);
}

void Task::resolvePromiseInScript(promiseid_t id, v8::Local<v8::Value> value) {
  settle(this, id, value, Settle::kResolve, true);
}

void Task::rejectPromiseInScript(promiseid_t id, v8::Local<v8::Value> value) {
  settle(this, id, value, Settle::kReject, true);
}
