#include "base/Errors.h"

#include "base/Strings.h"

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

void throwError(v8::Isolate* isolate, const std::string& text,
                ErrorKind kind) {
  if (isolate->IsExecutionTerminating()) return;
  isolate->ThrowException(newError(isolate, text, kind));
}
