// Reading files: the one reader behind script loading and the File
// service's readFile, and the pieces that service reads at positions.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <v8.h>

#include <cstddef>

// Reads up to size bytes from fd; a file that shrinks meanwhile gives what
// it still holds. -1 on a read error.
ssize_t readAll(int fd, char* buffer, size_t size);

// A read-only descriptor of a regular file (opened non-blocking, so a FIFO
// does not wait for a writer; flags are added to the open) and its status;
// -1 for anything else, nothing left open.
int openRegularFile(const char* path, int flags, struct stat* status);

// Reads up to length bytes at position (fewer at the end of the file) into
// a buffer from malloc of at least length bytes, or null on a read error;
// *done says how many were read.
char* readPiece(int fd, off_t position, size_t length, size_t* done);

// Takes over data[0, length) (a buffer from malloc of capacity bytes) as a
// byte string or, asBytes, a Uint8Array; large data is not copied again.
// Empty when the value cannot be made (the buffer is freed then).
v8::Local<v8::Value> takeFileBytes(v8::Isolate* isolate, char* data,
                                   size_t length, size_t capacity,
                                   bool asBytes);

// A regular file under limit bytes as a byte string (one character per
// byte) or a Uint8Array; empty when it cannot be opened or read, is not a
// regular file (a FIFO or a directory would block or fail), or is too large.
v8::Local<v8::Value> readFileBytes(v8::Isolate* isolate, const char* path,
                                   size_t limit, bool asBytes);
v8::MaybeLocal<v8::String> readByteString(v8::Isolate* isolate,
                                          const char* path, size_t limit);
