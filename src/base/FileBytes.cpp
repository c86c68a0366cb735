/*
 * Reads regular files through POSIX descriptors and turns the bytes into script values.
 * readFileBytes opens and checks the path, reads from offset 0 with readPiece, closes the
 * descriptor and passes the buffer to takeFileBytes; readByteString takes the same path and casts
 * the result to a string. Once the buffer is passed to takeFileBytes, the caller must not use or
 * free it.
 */
#include "base/FileBytes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/ByteResource.h"
#include "base/Bytes.h"
#include "base/Strings.h"

ssize_t readAll(int fd, char* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = read(fd, buffer + done, size - done);
    // A signal that interrupts the call is no failure: the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

int openRegularFile(const char* path, int flags, struct stat* status) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | flags);
  if (fd < 0) return -1;
  // The check is made on the open descriptor, not on the path, so the status describes the very
  // file that will be read, even if the path is replaced meanwhile.
  if (fstat(fd, status) != 0 || !S_ISREG(status->st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

char* readPiece(int fd, off_t position, size_t length, size_t* done) {
  // malloc(0) may return null, which would pass for a failure, so an empty piece still gets one
  // byte.
  char* buffer = static_cast<char*>(malloc(length > 0 ? length : 1));
  if (buffer == nullptr) return nullptr;
  size_t have = 0;
  while (have < length) {
    // A short read moves buffer and file position on together: after 3 of 10 bytes the next call
    // asks for 7 at position + 3.
    ssize_t n = pread(fd, buffer + have, length - have,
                      position + static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      free(buffer);
      return nullptr;
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  *done = have;
  return buffer;
}

v8::Local<v8::Value> takeFileBytes(v8::Isolate* isolate, char* data,
                                   size_t length, size_t capacity,
                                   bool asBytes) {
  if (asBytes) {
    v8::Local<v8::Uint8Array> array = newUint8ArrayOver(isolate, data, length);
    if (array.IsEmpty()) return v8::Local<v8::Value>();
    return array;
  }
  v8::Local<v8::String> string;
  if (length >= ByteResource::kMinimumLength) {
    // A large file's buffer becomes the string's: it is not copied again.
    if (!ByteResource::newString(isolate, data, length, capacity,
                                 ByteResource::freeData)
             .ToLocal(&string)) {
      return v8::Local<v8::Value>();
    }
    return string;
  }
  bool made = newByteString(isolate, data, length).ToLocal(&string);
  // The engine has copied the bytes, so the buffer is freed whether or not the string was made.
  free(data);
  if (!made) return v8::Local<v8::Value>();
  return string;
}

v8::Local<v8::Value> readFileBytes(v8::Isolate* isolate, const char* path,
                                   size_t limit, bool asBytes) {
  struct stat status;
  int fd = openRegularFile(path, 0, &status);
  if (fd < 0) return v8::Local<v8::Value>();
  // A file of exactly limit bytes is refused too.
  if (static_cast<size_t>(status.st_size) >= limit) {
    close(fd);
    return v8::Local<v8::Value>();
  }
  size_t size = static_cast<size_t>(status.st_size);
  size_t length = 0;
  char* buffer = readPiece(fd, 0, size, &length);
  close(fd);
  if (buffer == nullptr) return v8::Local<v8::Value>();
  // The capacity repeats what readPiece allocated, one byte for an empty file; length is smaller
  // than size if the file shrank after fstat.
  return takeFileBytes(isolate, buffer, length, size > 0 ? size : 1, asBytes);
}

v8::MaybeLocal<v8::String> readByteString(v8::Isolate* isolate,
                                          const char* path, size_t limit) {
  v8::Local<v8::Value> result = readFileBytes(isolate, path, limit, false);
  if (result.IsEmpty()) return v8::MaybeLocal<v8::String>();
  return result.As<v8::String>();
}
