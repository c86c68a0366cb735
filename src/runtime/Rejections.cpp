// Unhandled promise rejections: the engine tells the task when a promise is
// rejected without a handler and when a handler is added to a rejected one.
// Those still without a handler at the end of a turn (a loop iteration, or
// a run of the main script) are reported once each, like uncaught
// exceptions but headed "Unhandled rejection". A handler added after the
// report withdraws nothing.
#include "runtime/CallbackScope.h"
#include "runtime/ScriptExceptionScope.h"
#include "runtime/ScriptHelpers.h"
#include "runtime/Task.h"

void Task::onPromiseRejected(v8::PromiseRejectMessage message) {
  v8::Local<v8::Promise> promise = message.GetPromise();
  Task* task = Task::get(promise->GetIsolate());
  if (task == nullptr) return;
  auto& pending = task->_unhandledRejections;
  switch (message.GetEvent()) {
    case v8::kPromiseRejectWithNoHandler: {
      v8::Local<v8::Value> reason = message.GetValue();
      if (reason.IsEmpty()) reason = v8::Undefined(task->isolate());
      pending.emplace_back(std::piecewise_construct,
                           std::forward_as_tuple(task->isolate(), promise),
                           std::forward_as_tuple(task->isolate(), reason));
      break;
    }
    case v8::kPromiseHandlerAddedAfterReject:
      for (auto entry = pending.begin(); entry != pending.end(); ++entry) {
        if (entry->first == promise) {
          pending.erase(entry);
          break;
        }
      }
      break;
    default:
      break;
  }
}

void Task::reportUnhandledRejections() {
  if (_unhandledRejections.empty()) return;
  // Reports run in the context; they catch what a reason's conversion
  // throws themselves.
  CallbackScope scope(this, CallbackScope::kCallerCatches);
  // Taken out first: a report may run script (a reason's toString) that
  // rejects further promises; those wait for the next turn.
  auto rejections = std::move(_unhandledRejections);
  _unhandledRejections.clear();
  v8::Isolate* isolate = _isolate;
  for (auto& rejection : rejections) {
    reportFailedValue(isolate, ReportKind::kRejection,
                      rejection.second.Get(isolate));
  }
}

void reportUnhandledRejections(Task* task) {
  task->reportUnhandledRejections();
}
