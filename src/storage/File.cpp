#include "storage/File.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uv.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/ByteResource.h"
#include "base/FileBytes.h"
#include "base/Strings.h"
#include "runtime/Task.h"

namespace {

// Files of this size or more are not read.
constexpr off_t kReadLimit = 4194304;

// Converts a path argument; false with the exception pending when the
// conversion throws. A NUL would cut the path short and name another file,
// so such a path is refused (*valid false).
bool toPath(v8::Isolate* isolate, v8::Local<v8::Value> value, std::string* path,
            bool* valid) {
  if (!toUtf8(isolate, value, path)) return false;
  *valid = path->find('\0') == std::string::npos;
  return true;
}

// Long strings are written through a buffer of this size, so their bytes
// are never held twice in full.
constexpr int kWriteChunk = 64 * 1024;

bool writeAll(int fd, const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes a string by the byte-string rule: one byte per character when all
// are below 256, else the whole string as UTF-8.
bool writeString(v8::Isolate* isolate, int fd, v8::Local<v8::String> data) {
  if (ByteResource* resource = ByteResource::of(data)) {
    return writeAll(fd, resource->data(), resource->length());
  }
  if (data->ContainsOnlyOneByte()) {
    uint8_t chunk[kWriteChunk];
    int length = data->Length();
    for (int start = 0; start < length; start += kWriteChunk) {
      int count = data->WriteOneByte(isolate, chunk, start, kWriteChunk,
                                     v8::String::NO_NULL_TERMINATION);
      if (!writeAll(fd, reinterpret_cast<char*>(chunk), count)) return false;
    }
    return true;
  }
  std::string bytes;
  stringToBytes(isolate, data, &bytes);
  return writeAll(fd, bytes.data(), bytes.size());
}

void readFile(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::HandleScope handleScope(isolate);
  std::string path;
  bool valid;
  if (!toPath(isolate, info[0], &path, &valid) || !valid) return;
  v8::Local<v8::String> result;
  if (readByteString(isolate, path.c_str(), kReadLimit).ToLocal(&result)) {
    info.GetReturnValue().Set(result);
  }
}

void writeFile(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::HandleScope handleScope(isolate);
  std::string path;
  bool valid;
  if (!toPath(isolate, info[0], &path, &valid)) return;
  v8::Local<v8::String> data;
  if (!info[1]->ToString(isolate->GetCurrentContext()).ToLocal(&data)) return;
  if (!valid) {
    info.GetReturnValue().Set(-1);
    return;
  }
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    info.GetReturnValue().Set(-1);
    return;
  }
  bool written = writeString(isolate, fd, data);
  // A failed close can mean the data never reached the file.
  if (close(fd) != 0) written = false;
  if (!written) info.GetReturnValue().Set(-1);
}

void readDirectory(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::HandleScope handleScope(isolate);
  std::string path;
  bool valid;
  if (!toPath(isolate, info[0], &path, &valid)) return;
  std::vector<v8::Local<v8::Value>> names;
  DIR* directory = valid ? opendir(path.c_str()) : nullptr;
  if (directory != nullptr) {
    while (struct dirent* entry = readdir(directory)) {
      v8::Local<v8::String> name;
      if (newUtf8String(isolate, entry->d_name, strlen(entry->d_name)).ToLocal(&name)) {
        names.push_back(name);
      }
    }
    closedir(directory);
  }
  info.GetReturnValue().Set(v8::Array::New(isolate, names.data(), names.size()));
}

// The three one-request functions: the arguments as paths, one synchronous
// request on the task's loop, its result code.
enum class PathCall { kMakeDirectory, kRename, kUnlink };

void runPathCall(const v8::FunctionCallbackInfo<v8::Value>& info, PathCall call) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::HandleScope handleScope(isolate);
  std::string from;
  std::string to;
  bool fromValid;
  bool toValid = true;
  if (!toPath(isolate, info[0], &from, &fromValid)) return;
  if (call == PathCall::kRename && !toPath(isolate, info[1], &to, &toValid)) return;
  if (!fromValid || !toValid) {
    info.GetReturnValue().Set(UV_EINVAL);
    return;
  }
  uv_loop_t* loop = Task::get(isolate)->loop();
  uv_fs_t request;
  int result = 0;
  switch (call) {
    case PathCall::kMakeDirectory:
      result = uv_fs_mkdir(loop, &request, from.c_str(), 0755, nullptr);
      break;
    case PathCall::kRename:
      result = uv_fs_rename(loop, &request, from.c_str(), to.c_str(), nullptr);
      break;
    case PathCall::kUnlink:
      result = uv_fs_unlink(loop, &request, from.c_str(), nullptr);
      break;
  }
  uv_fs_req_cleanup(&request);
  info.GetReturnValue().Set(result);
}

void makeDirectory(const v8::FunctionCallbackInfo<v8::Value>& info) {
  runPathCall(info, PathCall::kMakeDirectory);
}

void renameFile(const v8::FunctionCallbackInfo<v8::Value>& info) {
  runPathCall(info, PathCall::kRename);
}

void unlinkFile(const v8::FunctionCallbackInfo<v8::Value>& info) {
  runPathCall(info, PathCall::kUnlink);
}

// stat(path): the metadata of what the path names (links followed), never
// its contents: {type, size, mtime, ctime, mode}; undefined when it cannot be
// looked at. Times are milliseconds since the epoch, with the sub-millisecond
// part kept, so that two writes within one millisecond still differ.
void statPath(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::HandleScope handleScope(isolate);
  std::string path;
  bool valid;
  if (!toPath(isolate, info[0], &path, &valid) || !valid) return;
  uv_fs_t request;
  int result = uv_fs_stat(Task::get(isolate)->loop(), &request, path.c_str(), nullptr);
  uv_stat_t status = request.statbuf;
  uv_fs_req_cleanup(&request);
  if (result != 0) return;
  const char* type = S_ISREG(status.st_mode) ? "file"
                     : S_ISDIR(status.st_mode) ? "directory" : "other";
  auto milliseconds = [](uv_timespec_t t) {
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
  };
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::Object> object = v8::Object::New(isolate);
  setField(context, object, newKey(isolate, "type"), newKey(isolate, type));
  setField(context, object, newKey(isolate, "size"),
           v8::Number::New(isolate, static_cast<double>(status.st_size)));
  setField(context, object, newKey(isolate, "mtime"),
           v8::Number::New(isolate, milliseconds(status.st_mtim)));
  setField(context, object, newKey(isolate, "ctime"),
           v8::Number::New(isolate, milliseconds(status.st_ctim)));
  setField(context, object, newKey(isolate, "mode"),
           v8::Integer::NewFromUnsigned(isolate, static_cast<uint32_t>(status.st_mode & 07777)));
  info.GetReturnValue().Set(object);
}

}  // namespace

void File::install(v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> global) {
  v8::Local<v8::ObjectTemplate> file = v8::ObjectTemplate::New(isolate);
  auto function = [&](const char* name, v8::FunctionCallback callback) {
    file->Set(newKey(isolate, name), v8::FunctionTemplate::New(isolate, callback));
  };
  function("readFile", readFile);
  function("writeFile", writeFile);
  function("readDirectory", readDirectory);
  function("makeDirectory", makeDirectory);
  function("renameFile", renameFile);
  function("unlinkFile", unlinkFile);
  function("stat", statPath);
  global->Set(newKey(isolate, "File"), file);
}
