/*
 * Makes an error of the requested kind from UTF-8 text and leaves it pending in the isolate.
 */
#include "runtime/ScriptHelpers.h"

#include "base/Strings.h"

void throwScriptError(v8::Isolate* isolate, ErrorKind kind,
                      const std::string& text, const char* name) {
  // Termination is already unwinding the script, so no ordinary error is thrown on top.
  if (isolate->IsExecutionTerminating()) return;
  v8::Local<v8::String> message;
  if (!newUtf8String(isolate, text.data(), text.size()).ToLocal(&message)) {
    message = v8::String::Empty(isolate);
  }
  v8::Local<v8::Value> error;
  switch (kind) {
    case ErrorKind::kError:
      error = v8::Exception::Error(message);
      break;
    case ErrorKind::kTypeError:
      error = v8::Exception::TypeError(message);
      break;
    case ErrorKind::kRangeError:
      error = v8::Exception::RangeError(message);
      break;
  }
  // Changes only the "name" property; the error keeps the prototype of its kind.
  if (name != nullptr && error->IsObject()) {
    setField(isolate->GetCurrentContext(), error.As<v8::Object>(),
             newKey(isolate, "name"), newUtf8String(isolate, name));
  }
  isolate->ThrowException(error);
}
