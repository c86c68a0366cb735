// Libraries: JavaScript files installed beside the program (lib/NAME.js in
// the build folder, or in share/isle/ once installed: programFilePath of
// runtime/Program.h; UTF-8) that give globals written in script:
// the web platform's events, AbortController and DOMException (web.js) and
// the URL parser (url.js). Nothing of them runs at start-up: a global they
// give is a lazy property of the global template, and the first read of
// one runs its file in the task's current context, once per context.
//
// A library file is the body of a function of (module, exports, natives):
// it sets module.exports as a CommonJS module does, and natives holds the
// few native helpers it may need (see Library.cpp), taken before any script
// could replace the globals of the same names.
#pragma once

#include <v8.h>

#include <string>

class Task;

// The exports of library `name` in the current context, run on first use;
// empty with an exception pending when its file cannot be read, does not
// compile or throws.
v8::MaybeLocal<v8::Object> libraryExports(Task* task, const char* name);

// The full path of library `name`'s file.
std::string libraryPath(const char* name);

// Adds `global` to the template as a lazy property (not enumerable, as the
// web platform's classes are) whose first read is that export of library
// `name`, a string that lives for the whole run.
void installLibraryGlobal(v8::Isolate* isolate,
                          v8::Local<v8::ObjectTemplate> global,
                          const char* name, const char* library);

// A DOMException of the web library with that message and name; empty
// (nothing pending) when the library cannot be had. Installed as the maker
// of named errors (base/Errors.h).
v8::MaybeLocal<v8::Value> newDomException(v8::Isolate* isolate,
                                          const std::string& message,
                                          const char* name);
