// Reading whole files: the one reader behind script loading and the
// File service's readFile.
#pragma once

#include <sys/types.h>
#include <v8.h>

#include <cstddef>

// Reads up to size bytes from fd; a file that shrinks meanwhile gives what
// it still holds. -1 on a read error.
ssize_t readAll(int fd, char* buffer, size_t size);

// A regular file under limit bytes as a byte string (one character per
// byte); empty when it cannot be opened or read, is not a regular file (a
// FIFO or a directory would block or fail), or is too large.
v8::MaybeLocal<v8::String> readByteString(v8::Isolate* isolate,
                                          const char* path, size_t limit);
