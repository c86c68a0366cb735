#include "base/FileBytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/ByteResource.h"
#include "base/Strings.h"

ssize_t readAll(int fd, char* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = read(fd, buffer + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

v8::MaybeLocal<v8::String> readByteString(v8::Isolate* isolate,
                                          const char* path, size_t limit) {
  // Non-blocking, so opening a FIFO does not wait for a writer; only
  // regular files are read.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return v8::MaybeLocal<v8::String>();
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<size_t>(status.st_size) >= limit) {
    close(fd);
    return v8::MaybeLocal<v8::String>();
  }
  size_t size = static_cast<size_t>(status.st_size);
  char* buffer = static_cast<char*>(malloc(size > 0 ? size : 1));
  ssize_t length = buffer != nullptr ? readAll(fd, buffer, size) : -1;
  close(fd);
  if (length >= static_cast<ssize_t>(ByteResource::kMinimumLength)) {
    // A large file's buffer becomes the string's: it is not copied again.
    return ByteResource::newString(isolate, buffer, length, size,
                                   ByteResource::freeData);
  }
  v8::MaybeLocal<v8::String> result;
  if (length >= 0) result = newByteString(isolate, buffer, length);
  free(buffer);
  return result;
}
