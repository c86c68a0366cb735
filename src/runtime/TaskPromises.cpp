// The task's side of the promise table: promises made and settled by id.
#include "runtime/ScriptExceptionScope.h"
#include "runtime/Task.h"

promiseid_t Task::newPromise() {
  v8::Local<v8::Promise> promise;
  return newPromise(PromiseTable::kNoOwner, &promise);
}

promiseid_t Task::newPromise(int32_t owner, v8::Local<v8::Promise>* promise) {
  v8::Local<v8::Promise::Resolver> resolver =
      v8::Promise::Resolver::New(_isolate->GetCurrentContext())
          .ToLocalChecked();
  *promise = resolver->GetPromise();
  return _promises.add(_isolate, resolver, owner);
}

v8::Local<v8::Promise> Task::getPromise(promiseid_t id) {
  PromiseTable::Entry* entry = _promises.find(id);
  if (entry == nullptr) return v8::Local<v8::Promise>();
  return entry->resolver.Get(_isolate)->GetPromise();
}

// A settlement from the loop runs the reactions at once; one made during a
// call from script leaves them to run when that script returns (a
// checkpoint there would run them in the middle of it).
void Task::settle(promiseid_t id, v8::Local<v8::Value> value, Settle how,
                  bool fromScript) {
  PromiseTable::Entry* entry = _promises.find(id);
  if (entry == nullptr) return;
  v8::Isolate* isolate = _isolate;
  v8::HandleScope handleScope(isolate);
  v8::Local<v8::Promise::Resolver> resolver = entry->resolver.Get(isolate);
  if (value.IsEmpty()) value = v8::Undefined(isolate);
  v8::Local<v8::Context> context =
      resolver->GetCreationContext().ToLocalChecked();
  if (how == Settle::kResolve) {
    resolver->Resolve(context, value).IsNothing();
  } else {
    resolver->Reject(context, value).IsNothing();
  }
  if (fromScript) {
    _promises.erase(id);
    return;
  }
  isolate->PerformMicrotaskCheckpoint();
  // The entry stays while the reactions run; they may have settled it again
  // (which did nothing), so it is looked up anew.
  _promises.erase(id);
}

void Task::resolvePromise(promiseid_t id, v8::Local<v8::Value> value) {
  ScriptExceptionScope exceptionScope(this);
  settle(id, value, Settle::kResolve, false);
}

void Task::rejectPromise(promiseid_t id, v8::Local<v8::Value> value) {
  ScriptExceptionScope exceptionScope(this);
  settle(id, value, Settle::kReject, false);
}

void Task::resolvePromiseInScript(promiseid_t id, v8::Local<v8::Value> value) {
  settle(id, value, Settle::kResolve, true);
}

void Task::rejectPromiseInScript(promiseid_t id, v8::Local<v8::Value> value) {
  settle(id, value, Settle::kReject, true);
}
