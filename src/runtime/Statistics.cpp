/*
 * Builds a new script object on each call from the process-wide counters, a promise count handed
 * in by the caller, and the resource usage libuv reports. The counters are static, so code
 * anywhere in the process can change them without holding an object.
 */
#include "runtime/Statistics.h"

#include <uv.h>

#include "base/Strings.h"

int64_t Statistics::_counts[static_cast<int>(Counter::kCount)];

v8::Local<v8::Object> Statistics::report(v8::Isolate* isolate,
                                         int64_t promises) {
  v8::EscapableHandleScope scope(isolate);
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::Object> result = v8::Object::New(isolate);
  auto count = [&](const char* name, int64_t value) {
    // Counts are narrowed to 32 bits here, so a value is shown exactly only up to 2147483647.
    setField(context, result, newKey(isolate, name),
             v8::Integer::New(isolate, static_cast<int32_t>(value)));
  };
  count("sockets", get(Counter::kSockets));
  count("openSockets", get(Counter::kOpenSockets));
  count("promises", promises);
  count("exports", get(Counter::kExports));
  count("imports", get(Counter::kImports));
  count("tlsContexts", get(Counter::kTlsContexts));
  uv_rusage_t usage;
  // On failure the three usage fields are left out, not set to zero.
  if (uv_getrusage(&usage) == 0) {
    // Joins whole seconds and microseconds: 2 s and 500000 us give 2.5.
    auto seconds = [](const uv_timeval_t& t) {
      return static_cast<double>(t.tv_sec) +
             static_cast<double>(t.tv_usec) / 1000000.0;
    };
    setField(context, result, newKey(isolate, "utime"),
             v8::Number::New(isolate, seconds(usage.ru_utime)));
    setField(context, result, newKey(isolate, "stime"),
             v8::Number::New(isolate, seconds(usage.ru_stime)));
    setField(context, result, newKey(isolate, "maxrss"),
             v8::Number::New(isolate, static_cast<double>(usage.ru_maxrss)));
  }
  // Without Escape the handle would die with this function's scope.
  return scope.Escape(result);
}
