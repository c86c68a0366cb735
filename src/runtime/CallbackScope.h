// CallbackScope: the one way into script from a loop callback.
//
// A libuv callback (a timer, a socket read, a packet, a signal, a query
// result) that may run script opens one CallbackScope: a handle scope, the
// task's context entered unless it is the current one already, and, unless
// the caller reports exceptions itself, the exception scope that reports
// what script leaves uncaught when the scope ends. Pin keeps a wrapped
// native alive while the script it calls may drop the last reference to it.
#pragma once

#include <v8.h>

#include <optional>

#include "runtime/ScriptExceptionScope.h"
#include "runtime/Task.h"

class CallbackScope {
 public:
  enum Exceptions {
    // An exception left uncaught is reported when the scope ends.
    kReport,
    // The caller catches (its own TryCatch, or a promise it settles).
    kCallerCatches,
  };

  explicit CallbackScope(Task* task, Exceptions exceptions = kReport)
      : _handles(task->isolate()), _context(task) {
    if (exceptions == kReport) _exceptions.emplace(task);
  }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

  v8::Local<v8::Context> context() const { return _context.context(); }
  bool hasCaught() const {
    return _exceptions.has_value() && _exceptions->hasCaught();
  }

 private:
  // Declared in the order they must open: the context's handle lives in
  // the handle scope, and the exception report runs inside the context.
  v8::HandleScope _handles;
  TaskContextScope _context;
  std::optional<ScriptExceptionScope> _exceptions;
};

// Holds one native reference to a wrapped object (ScriptWrapped::retain)
// for a scope: script called from a callback may drop the last script
// reference, and the object must outlive the callback that is using it.
// Declare it before the CallbackScope, so it is let go last.
template <class T>
class Pin {
 public:
  explicit Pin(T* native) : _native(native) { _native->retain(); }
  ~Pin() { _native->release(); }
  Pin(const Pin&) = delete;
  Pin& operator=(const Pin&) = delete;

 private:
  T* _native;
};

// A free native callback of the form Fn(task, info): taskFunction<Fn> finds
// the task of the isolate and opens a handle scope, as
// ScriptWrapped::method<Fn> does for methods of wrapped objects.
typedef void (*TaskCallback)(Task* task,
                             const v8::FunctionCallbackInfo<v8::Value>& info);
template <TaskCallback Fn>
void taskFunction(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::HandleScope handleScope(isolate);
  Fn(Task::get(isolate), info);
}
