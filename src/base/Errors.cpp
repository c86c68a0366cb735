/*
 * Turns native text into script error objects and throws them. newError makes the plain object,
 * newUvError adds a code to one, and the two throwing functions hand the result to the isolate.
 * The only shared state is the maker pointer, null until setNamedErrorMaker is called, which
 * throwError tries first when given a name.
 */
#include "base/Errors.h"

#include "base/Strings.h"

#include <uv.h>

namespace {
NamedErrorMaker namedErrorMaker = nullptr;
}

void setNamedErrorMaker(NamedErrorMaker maker) { namedErrorMaker = maker; }

v8::Local<v8::Value> newError(v8::Isolate* isolate, const std::string& text,
                              ErrorKind kind) {
  v8::Local<v8::String> message;
  // Text that cannot become a string leaves the message empty, so the caller still gets an error
  // of the right kind.
  if (!newUtf8String(isolate, text.data(), text.size()).ToLocal(&message)) {
    message = v8::String::Empty(isolate);
  }
  switch (kind) {
    case ErrorKind::kTypeError:
      return v8::Exception::TypeError(message);
    case ErrorKind::kRangeError:
      return v8::Exception::RangeError(message);
    case ErrorKind::kError:
      break;
  }
  return v8::Exception::Error(message);
}

v8::Local<v8::Value> newUvError(v8::Isolate* isolate, const std::string& text,
                                int code) {
  v8::Local<v8::Value> error = newError(isolate, text);
  // uv_err_name_r does not allocate for codes it does not know.
  char name[64];
  uv_err_name_r(code, name, sizeof(name));
  if (error->IsObject()) {
    setField(isolate->GetCurrentContext(), error.As<v8::Object>(),
             newKey(isolate, "code"), newUtf8String(isolate, name));
  }
  return error;
}

void throwUvError(v8::Isolate* isolate, const std::string& text, int code) {
  if (isolate->IsExecutionTerminating()) return;
  isolate->ThrowException(newUvError(isolate, text, code));
}

void throwError(v8::Isolate* isolate, const std::string& text, ErrorKind kind,
                const char* name) {
  if (isolate->IsExecutionTerminating()) return;
  v8::Local<v8::Value> error;
  // When the maker succeeds, kind goes unused; an empty result falls through to the plain error
  // below.
  if (name != nullptr && namedErrorMaker != nullptr &&
      namedErrorMaker(isolate, text, name).ToLocal(&error)) {
    isolate->ThrowException(error);
    return;
  }
  error = newError(isolate, text, kind);
  if (name != nullptr && error->IsObject()) {
    // Only the name changes: an error made as kRangeError is still an instance of RangeError.
    setField(isolate->GetCurrentContext(), error.As<v8::Object>(),
             newKey(isolate, "name"), newUtf8String(isolate, name));
  }
  isolate->ThrowException(error);
}
