// File: the synchronous file-system functions of trusted tasks.
//
// Contents travel as byte strings (one character per byte) or, where asked
// for with {bytes: true} and wherever given, as Uint8Arrays, ArrayBuffers
// and views; paths as the UTF-8 bytes of their string. Failures are
// results, never exceptions.
#pragma once

#include <v8.h>

#include <cstddef>

class File {
 public:
  // Adds the global object `File` with its functions.
  static void install(v8::Isolate* isolate,
                      v8::Local<v8::ObjectTemplate> global);
};
