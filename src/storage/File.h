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

  // A regular file under limit bytes as a byte string; empty when it cannot
  // be opened or read, is not a regular file (a FIFO or a directory would
  // block or fail), or is too large. Script loading reads files this way too.
  static v8::MaybeLocal<v8::String> readByteString(v8::Isolate* isolate,
                                                    const char* path,
                                                    size_t limit);
};
