// Script errors made from native code: the one way every service builds
// and throws them, so no callback formats an error inline.
#pragma once

#include <v8.h>

#include <string>

enum class ErrorKind { kError, kTypeError, kRangeError };

// An error object of that kind whose message is the UTF-8 text.
v8::Local<v8::Value> newError(v8::Isolate* isolate, const std::string& text,
                              ErrorKind kind = ErrorKind::kError);

// Makes that error and throws it into the isolate, its `name` replaced when
// one is given (for the web platform's named errors such as
// "QuotaExceededError"). Nothing is thrown while execution is being
// terminated: the termination must stay what is pending.
void throwError(v8::Isolate* isolate, const std::string& text,
                ErrorKind kind = ErrorKind::kError, const char* name = nullptr);
