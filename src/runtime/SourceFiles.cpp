#include "runtime/SourceFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uv.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/FileBytes.h"
#include "base/Strings.h"
#include "base/TextCodecs.h"

v8::MaybeLocal<v8::String> decodeSource(v8::Isolate* isolate, const char* bytes,
                                        size_t length) {
  if (length >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF &&
      static_cast<unsigned char>(bytes[1]) == 0xBB &&
      static_cast<unsigned char>(bytes[2]) == 0xBF) {
    bytes += 3;
    length -= 3;
  }
  size_t i = 0;
  while (i < length && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  if (i == length) return newByteString(isolate, bytes, length);
  // Text beyond ASCII goes through the web platform's decoder, so a source
  // reads exactly as TextDecoder would give it.
  std::u16string text;
  text.reserve(length);
  text.assign(bytes, bytes + i);
  Utf8Decoder decoder(false, 0);
  decoder.decode(reinterpret_cast<const uint8_t*>(bytes) + i, length - i, false,
                 &text);
  if (text.size() > static_cast<size_t>(v8::String::kMaxLength)) {
    return v8::MaybeLocal<v8::String>();
  }
  return v8::String::NewFromTwoByte(
      isolate, reinterpret_cast<const uint16_t*>(text.data()),
      v8::NewStringType::kNormal, static_cast<int>(text.size()));
}

v8::MaybeLocal<v8::String> readSourceFile(v8::Isolate* isolate,
                                          const char* path, int* error) {
  // Non-blocking, so a FIFO named as a script does not wait for a writer.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = uv_translate_sys_error(errno);
    return v8::MaybeLocal<v8::String>();
  }
  struct stat status;
  int failure = 0;
  if (fstat(fd, &status) != 0) {
    failure = uv_translate_sys_error(errno);
  } else if (S_ISDIR(status.st_mode)) {
    failure = UV_EISDIR;
  } else if (!S_ISREG(status.st_mode)) {
    failure = UV_EINVAL;
  } else if (static_cast<size_t>(status.st_size) >= kSourceSizeLimit) {
    failure = UV_EFBIG;
  }
  if (failure != 0) {
    close(fd);
    *error = failure;
    return v8::MaybeLocal<v8::String>();
  }
  size_t size = static_cast<size_t>(status.st_size);
  char* buffer = static_cast<char*>(malloc(size > 0 ? size : 1));
  ssize_t length = buffer != nullptr ? readAll(fd, buffer, size) : -1;
  int readError = length < 0 ? uv_translate_sys_error(errno) : 0;
  close(fd);
  if (length < 0) {
    free(buffer);
    *error = buffer == nullptr ? UV_ENOMEM : readError;
    return v8::MaybeLocal<v8::String>();
  }
  v8::MaybeLocal<v8::String> text =
      decodeSource(isolate, buffer, static_cast<size_t>(length));
  free(buffer);
  if (text.IsEmpty()) *error = UV_ENOMEM;
  return text;
}

std::string errorReason(int error) { return uv_strerror(error); }

std::string absolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char buffer[4096];
  size_t size = sizeof(buffer);
  if (uv_cwd(buffer, &size) != 0) return path;
  std::string result(buffer, size);
  if (path.empty() || path == ".") return result;
  if (result != "/") result += '/';
  size_t start = path.compare(0, 2, "./") == 0 ? 2 : 0;
  return result + path.substr(start);
}
