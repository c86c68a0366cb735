// Script errors made from native code: the one way every service builds
// and throws them, so no callback formats an error inline.
#pragma once

#include <v8.h>

#include <string>

enum class ErrorKind { kError, kTypeError, kRangeError };

// An error object of that kind whose message is the UTF-8 text.
v8::Local<v8::Value> newError(v8::Isolate* isolate, const std::string& text,
                              ErrorKind kind = ErrorKind::kError);

// An Error whose message is the text and whose `code` is libuv's name of
// the error code (uv_err_name: "ECONNREFUSED"), so that scripts match the
// code rather than the text: what every failed libuv call becomes.
v8::Local<v8::Value> newUvError(v8::Isolate* isolate, const std::string& text,
                                int code);
// Throws that error (not while execution is being terminated).
void throwUvError(v8::Isolate* isolate, const std::string& text, int code);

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
