// File: the synchronous file-system functions of trusted tasks.
//
// Contents travel as byte strings (one character per byte); paths as the
// UTF-8 bytes of their string. Failures are results, never exceptions.
#pragma once

#include <v8.h>

#include <cstddef>

class File {
 public:
  // Adds the global object `File` with its seven functions.
  static void install(v8::Isolate* isolate,
                      v8::Local<v8::ObjectTemplate> global);
};
