// Script errors made from native code: the one way every service builds
// and throws them, so no callback formats an error inline.
#pragma once

#include <v8.h>

#include <string>

enum class ErrorKind { kError, kTypeError, kRangeError };

// An error object of that kind whose message is the UTF-8 text.
v8::Local<v8::Value> newError(v8::Isolate* isolate, const std::string& text,
                              ErrorKind kind = ErrorKind::kError);

// Makes that error and throws it into the isolate. With a name, it is one
// of the web platform's named errors ("QuotaExceededError"): a DOMException
// from the maker installed below, or without one (or when it cannot make
// one) an error of that kind whose `name` is replaced. Nothing is thrown
// while execution is being terminated: the termination must stay what is
// pending.
void throwError(v8::Isolate* isolate, const std::string& text,
                ErrorKind kind = ErrorKind::kError, const char* name = nullptr);

// Makes a named error (a DOMException), or gives empty with nothing
// pending when it cannot. The globals layer has the one the program
// installs at start-up.
typedef v8::MaybeLocal<v8::Value> (*NamedErrorMaker)(v8::Isolate* isolate,
                                                     const std::string& text,
                                                     const char* name);
void setNamedErrorMaker(NamedErrorMaker maker);
