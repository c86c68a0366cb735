// performance: now() in milliseconds, with fractions, on the system's
// precise monotonic clock, counted from the process's time origin (when its
// first task was made); timeOrigin is that moment on the wall clock.
#include <uv.h>

#include "base/Strings.h"
#include "globals/Globals.h"
#include "runtime/ScriptWrapped.h"

namespace {

// Set once per process: a forked child task starts with none, since the
// spawner forks before any task is made.
uint64_t originTime = 0;
double originWallClock = 0;

void ensureOrigin() {
  if (originTime != 0) return;
  originTime = uv_hrtime();
  uv_timeval64_t now;
  if (uv_gettimeofday(&now) == 0) {
    originWallClock = static_cast<double>(now.tv_sec) * 1e3 +
                      static_cast<double>(now.tv_usec) / 1e3;
  }
}

void now(const v8::FunctionCallbackInfo<v8::Value>& info) {
  info.GetReturnValue().Set(performanceNow());
}

void toJSON(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::Local<v8::Object> json = v8::Object::New(isolate);
  setField(isolate->GetCurrentContext(), json, newKey(isolate, "timeOrigin"),
           v8::Number::New(isolate, originWallClock));
  info.GetReturnValue().Set(json);
}

}  // namespace

double performanceNow() {
  return static_cast<double>(uv_hrtime() - originTime) / 1e6;
}

void installPerformance(v8::Isolate* isolate,
                        v8::Local<v8::ObjectTemplate> global) {
  ensureOrigin();
  // An object of a class of its own, as in browsers: the console shows it
  // as Performance { timeOrigin: ... }, its methods on the prototype.
  v8::Local<v8::FunctionTemplate> type = v8::FunctionTemplate::New(isolate);
  type->SetClassName(newKey(isolate, "Performance"));
  v8::Local<v8::ObjectTemplate> prototype = type->PrototypeTemplate();
  installFunction(isolate, prototype, "now", now);
  installFunction(isolate, prototype, "toJSON", toJSON);
  prototype->Set(
      v8::Symbol::GetToStringTag(isolate), newKey(isolate, "Performance"),
      static_cast<v8::PropertyAttribute>(v8::ReadOnly | v8::DontEnum));
  v8::Local<v8::ObjectTemplate> performance = type->InstanceTemplate();
  performance->Set(newKey(isolate, "timeOrigin"),
                   v8::Number::New(isolate, originWallClock), v8::ReadOnly);
  global->Set(newKey(isolate, "performance"), performance);
}
