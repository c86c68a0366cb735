/*
 * Fills the global template with the basic script functions and accessors, then lets the other
 * installers add theirs. Functions that need the task are wrapped in taskFunction, while the
 * statistics getter finds it through the isolate. print and exit share the process's buffered
 * stdout.
 */
#include "globals/Globals.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/Errors.h"
#include "base/Strings.h"
#include "runtime/CallbackScope.h"
#include "runtime/ScriptExceptionScope.h"
#include "runtime/ScriptWrapped.h"
#include "runtime/Task.h"

namespace {

void print(Task* task, const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  ScriptExceptionScope exceptionScope(task);

  // JSON.stringify is looked up at every call, so a script that replaces it
  // changes what print writes.
  v8::Local<v8::Value> json;
  v8::Local<v8::Object> jsonObject;
  v8::Local<v8::Value> stringify;
  // A failed step stops the chain and leaves haveStringify false; each argument then prints as
  // (null).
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
    // The message and stack of an error are not enumerable, so JSON.stringify would normally give
    // just "{}". A description is printed instead.
    if (argument->IsNativeError()) {
      argument =
          describeError(task, v8::Exception::CreateMessage(isolate, argument));
    }
    v8::Local<v8::Value> text;
    // stringify can throw, for instance on a circular object. That argument prints as (null) and
    // the loop goes on with the next.
    if (haveStringify && stringify.As<v8::Function>()
                             ->Call(context, jsonObject, 1, &argument)
                             .ToLocal(&text)) {
      std::string utf8;
      if (toUtf8(isolate, text, &utf8)) {
        fwrite(utf8.data(), 1, utf8.size(), out);
      } else {
        fputs("(null)", out);
      }
    } else {
      fputs("(null)", out);
    }
  }
  fputc('\n', out);
}

void exitProcess(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  int32_t status = 0;
  // A missing argument converts to 0. If the conversion throws, as for a symbol, the process is
  // not ended.
  if (!info[0]->Int32Value(isolate->GetCurrentContext()).To(&status)) return;
  fflush(stdout);
  // The parent sees only the low eight bits: 256 arrives as 0.
  exit(status);
}

void utf8Length(Task* task, const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  ScriptExceptionScope exceptionScope(task);
  v8::Local<v8::String> string;
  // ToString can run the script's own toString, which may throw; there is then no length to
  // return.
  if (!info[0]->ToString(isolate->GetCurrentContext()).ToLocal(&string)) {
    return;
  }
  // Counts bytes, not characters: "é" gives 2.
  info.GetReturnValue().Set(string->Utf8Length(isolate));
}

void versionGetter(v8::Local<v8::Name>,
                   const v8::PropertyCallbackInfo<v8::Value>& info) {
  info.GetReturnValue().Set(
      newUtf8String(info.GetIsolate(), v8::V8::GetVersion()));
}

void statisticsGetter(v8::Local<v8::Name>,
                      const v8::PropertyCallbackInfo<v8::Value>& info) {
  // As an accessor this runs at each read, so statistics() is asked anew every time.
  info.GetReturnValue().Set(Task::get(info.GetIsolate())->statistics());
}

}  // namespace

void installGlobals(v8::Isolate* isolate,
                    v8::Local<v8::ObjectTemplate> global) {
  auto function = [&](const char* name, v8::FunctionCallback callback) {
    installFunction(isolate, global, name, callback);
  };
  function("print", taskFunction<print>);
  function("setTimeout", setTimeout);
  function("require", taskFunction<Task::require>);
  function("exit", exitProcess);
  function("utf8Length", taskFunction<utf8Length>);
  global->SetAccessor(newKey(isolate, "version"), versionGetter);
  global->SetAccessor(newKey(isolate, "statistics"), statisticsGetter);
  installTimers(isolate, global);
  installEncoding(isolate, global);
  installStructuredClone(isolate, global);
  installPerformance(isolate, global);
  installImmediates(isolate, global);
  installLibraryGlobals(isolate, global);
}
