/*
 * Implements the callbacks behind a task's global functions and properties, and puts them on the
 * template its global object is made from. Callbacks that need task state fetch the task from the
 * isolate when they run, so installing binds none of them to a particular task. The parent,
 * exports and imports values live in the task as persistent handles and are read anew at each
 * access. A timer takes a longer path: setTimeout allocates a block and starts it on the task's
 * loop, onTimer calls the function once and closes the handle, and the close callback frees the
 * block.
 */
#include "runtime/TaskGlobals.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/Errors.h"
#include "base/Strings.h"
#include "runtime/ScriptExceptionScope.h"
#include "runtime/Task.h"

namespace {

// One pending setTimeout: the handle and what it calls, in one block that
// the close callback frees.
struct Timer {
  uv_timer_t handle;
  Task* task;
  v8::Global<v8::Function> callback;
};

void onTimerClosed(uv_handle_t* handle) {
  delete static_cast<Timer*>(handle->data);
}

// Runs once for each timer, since setTimeout starts it with a repeat of 0. The loop calls it with
// no script on the stack, so it opens its own handle and context scopes.
void onTimer(uv_timer_t* handle) {
  Timer* timer = static_cast<Timer*>(handle->data);
  Task* task = timer->task;
  v8::Isolate* isolate = task->isolate();
  {
    v8::HandleScope handleScope(isolate);
    v8::Context::Scope contextScope(task->context());
    ScriptExceptionScope exceptionScope(task);
    v8::Local<v8::Function> callback = timer->callback.Get(isolate);
    // The local handle keeps the function alive for the call. Dropping the persistent one now
    // means the later delete has no V8 handle left to release.
    timer->callback.Reset();
    callback->Call(task->context(), v8::Undefined(isolate), 0, nullptr)
        .IsEmpty();
  }
  // Closing is asynchronous: libuv still uses the handle until onTimerClosed runs, so the block
  // must not be deleted here.
  uv_close(reinterpret_cast<uv_handle_t*>(handle), onTimerClosed);
}

void print(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  Task* task = Task::get(isolate);
  v8::HandleScope handleScope(isolate);
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  ScriptExceptionScope exceptionScope(task);

  // JSON.stringify is looked up at every call, so a script that replaces it
  // changes what print writes.
  v8::Local<v8::Value> json;
  v8::Local<v8::Object> jsonObject;
  v8::Local<v8::Value> stringify;
  bool haveStringify =
      context->Global()->Get(context, newKey(isolate, "JSON")).ToLocal(&json) &&
      json->ToObject(context).ToLocal(&jsonObject) &&
      jsonObject->Get(context, newKey(isolate, "stringify"))
          .ToLocal(&stringify) &&
      stringify->IsFunction();

  FILE* out = stdout;
  task->writePrefix(out);
  fputs(">", out);
  for (int i = 0; i < info.Length(); ++i) {
    fputc(' ', out);
    v8::Local<v8::Value> argument = info[i];
    // The properties of a native error are not enumerable as a rule, so JSON.stringify would give
    // just "{}" for it; a description is printed instead.
    if (argument->IsNativeError()) {
      argument = describeError(task, v8::Exception::CreateMessage(isolate, argument));
    }
    v8::Local<v8::Value> text;
    if (haveStringify &&
        stringify.As<v8::Function>()
            ->Call(context, jsonObject, 1, &argument)
            .ToLocal(&text)) {
      // stringify may return something other than a string: for undefined or a function it returns
      // undefined, which is written as the word. The pointer is null when the result cannot be
      // converted, such as a symbol from a replaced stringify.
      v8::String::Utf8Value utf8(isolate, text);
      if (*utf8 != nullptr) {
        fwrite(*utf8, 1, utf8.length(), out);
      } else {
        fputs("(null)", out);
      }
    } else {
      fputs("(null)", out);
    }
  }
  fputc('\n', out);
}

void setTimeout(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  Task* task = Task::get(isolate);
  v8::HandleScope handleScope(isolate);
  if (!info[0]->IsFunction()) {
    throwError(isolate, "setTimeout(): callback is not a function",
               ErrorKind::kTypeError);
    return;
  }
  double delay = 0;
  // A missing delay converts to NaN and ends up as 1 ms. If the conversion throws, as for a
  // symbol, no timer has been allocated yet and the exception goes to the script.
  if (!info[1]->NumberValue(isolate->GetCurrentContext()).To(&delay)) return;
  // Negative, NaN and infinite delays fire at once, like a delay of 0; a
  // timer that could never fire would keep the process alive for nothing.
  // The shortest timeout is 1 ms: libuv runs a 0 ms timer started from a
  // timer callback in the same pass, so a chain of them would starve I/O.
  uint64_t timeout = 1;
  // Fractions are cut off: 2.7 gives 2 ms, while 1.9 keeps the default of 1. The cap comes before
  // the cast because a double such as 1e300 does not fit in uint64_t.
  if (std::isfinite(delay) && delay >= 2) {
    timeout = delay >= 9007199254740992.0 ? UINT64_C(9007199254740992)
                                          : static_cast<uint64_t>(delay);
  }
  // From here the block belongs to the loop and is freed through onTimer; the script gets no timer
  // id back.
  Timer* timer = new Timer;
  timer->task = task;
  timer->callback.Reset(isolate, info[0].As<v8::Function>());
  uv_timer_init(task->loop(), &timer->handle);
  timer->handle.data = timer;
  uv_timer_start(&timer->handle, onTimer, timeout, 0);
}

void exitProcess(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  int32_t status = 0;
  // exit() without an argument converts undefined to 0. An argument whose conversion throws leaves
  // the process running with that exception pending.
  if (!info[0]->Int32Value(isolate->GetCurrentContext()).To(&status)) return;
  fflush(stdout);
  exit(status);
}

void utf8Length(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  Task* task = Task::get(isolate);
  v8::HandleScope handleScope(isolate);
  ScriptExceptionScope exceptionScope(task);
  v8::Local<v8::String> string;
  // The argument is converted as script would do it, so 12 counts as 2 bytes and a missing
  // argument as the 9 of "undefined".
  if (!info[0]->ToString(isolate->GetCurrentContext()).ToLocal(&string)) {
    return;
  }
  info.GetReturnValue().Set(string->Utf8Length(isolate));
}

void parentGetter(v8::Local<v8::Name>,
                  const v8::PropertyCallbackInfo<v8::Value>& info) {
  Task* task = Task::get(info.GetIsolate());
  // With no value stored the return value stays unset, which script sees as undefined.
  if (!task->_parentValue.IsEmpty()) {
    info.GetReturnValue().Set(task->_parentValue.Get(info.GetIsolate()));
  }
}

void exportsGetter(v8::Local<v8::Name>,
                   const v8::PropertyCallbackInfo<v8::Value>& info) {
  Task* task = Task::get(info.GetIsolate());
  if (!task->_exportsValue.IsEmpty()) {
    info.GetReturnValue().Set(task->_exportsValue.Get(info.GetIsolate()));
  }
}

void exportsSetter(v8::Local<v8::Name>, v8::Local<v8::Value> value,
                   const v8::PropertyCallbackInfo<void>& info) {
  Task* task = Task::get(info.GetIsolate());
  // Accepts any value, objects or not. Task's require relies on this to swap in a module's object
  // while it runs and put the old value back afterwards.
  task->_exportsValue.Reset(info.GetIsolate(), value);
}

void importsGetter(v8::Local<v8::Name>,
                   const v8::PropertyCallbackInfo<v8::Value>& info) {
  Task* task = Task::get(info.GetIsolate());
  if (!task->_importsValue.IsEmpty()) {
    info.GetReturnValue().Set(task->_importsValue.Get(info.GetIsolate()));
  }
}

void versionGetter(v8::Local<v8::Name>,
                   const v8::PropertyCallbackInfo<v8::Value>& info) {
  info.GetReturnValue().Set(
      newUtf8String(info.GetIsolate(), v8::V8::GetVersion()));
}

void statisticsGetter(v8::Local<v8::Name>,
                      const v8::PropertyCallbackInfo<v8::Value>& info) {
  info.GetReturnValue().Set(Task::get(info.GetIsolate())->statistics());
}

}  // namespace

void importGetter(v8::Local<v8::Name> name,
                  const v8::PropertyCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  Task* task = Task::get(isolate);
  if (task->_importsValue.IsEmpty()) return;
  v8::Local<v8::Value> imports = task->_importsValue.Get(isolate);
  // Imports that are not an object have no properties to offer, so the global reads as undefined.
  if (!imports->IsObject()) return;
  v8::Local<v8::Value> value;
  if (imports.As<v8::Object>()
          ->Get(isolate->GetCurrentContext(), name)
          .ToLocal(&value)) {
    info.GetReturnValue().Set(value);
  }
}

void installGlobals(v8::Isolate* isolate,
                    v8::Local<v8::ObjectTemplate> global) {
  auto function = [&](const char* name, v8::FunctionCallback callback) {
    global->Set(newKey(isolate, name),
                v8::FunctionTemplate::New(isolate, callback));
  };
  function("print", print);
  function("setTimeout", setTimeout);
  // Task::require is overloaded; the lambda's FunctionCallback parameter selects the form that
  // takes only the callback info.
  function("require", Task::require);
  global->SetAccessor(newKey(isolate, "parent"), parentGetter);
  function("exit", exitProcess);
  function("utf8Length", utf8Length);
  global->SetAccessor(newKey(isolate, "exports"), exportsGetter, exportsSetter);
  global->SetAccessor(newKey(isolate, "imports"), importsGetter);
  global->SetAccessor(newKey(isolate, "version"), versionGetter);
  global->SetAccessor(newKey(isolate, "statistics"), statisticsGetter);
}
