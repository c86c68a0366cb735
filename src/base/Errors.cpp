#include "base/Errors.h"

#include "base/Strings.h"

namespace {
NamedErrorMaker namedErrorMaker = nullptr;
}

void setNamedErrorMaker(NamedErrorMaker maker) { namedErrorMaker = maker; }

v8::Local<v8::Value> newError(v8::Isolate* isolate, const std::string& text,
                              ErrorKind kind) {
  v8::Local<v8::String> message;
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

void throwError(v8::Isolate* isolate, const std::string& text, ErrorKind kind,
                const char* name) {
  if (isolate->IsExecutionTerminating()) return;
  v8::Local<v8::Value> error;
  if (name != nullptr && namedErrorMaker != nullptr &&
      namedErrorMaker(isolate, text, name).ToLocal(&error)) {
    isolate->ThrowException(error);
    return;
  }
  error = newError(isolate, text, kind);
  if (name != nullptr && error->IsObject()) {
    setField(isolate->GetCurrentContext(), error.As<v8::Object>(),
             newKey(isolate, "name"), newUtf8String(isolate, name));
  }
  isolate->ThrowException(error);
}
