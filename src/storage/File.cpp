#include "storage/File.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uv.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/ByteResource.h"
#include "base/Bytes.h"
#include "base/FileBytes.h"
#include "base/Strings.h"
#include "runtime/ScriptWrapped.h"
#include "runtime/Task.h"

namespace {

// Files of this size or more are not read.
constexpr off_t kReadLimit = 4194304;

// Descriptors File.openFile gave this task and it has not closed: readAt
// and closeFile take no others, so a script cannot reach a descriptor the
// runtime owns. Those still open are closed when the task ends.
class OpenFiles : public TaskPart {
 public:
  explicit OpenFiles(Task* task) : TaskPart(task) {}
  ~OpenFiles() override {
    for (int fd : fds) close(fd);
  }

  // Whether fd is one of the task's own open files.
  static bool has(v8::Isolate* isolate, int fd) {
    OpenFiles* files = Task::get(isolate)->findPart<OpenFiles>();
    return files != nullptr && files->fds.count(fd) != 0;
  }

  std::set<int> fds;
};

// Converts a path argument; false with the exception pending when the
// conversion throws. A NUL would cut the path short and name another file,
// so such a path is refused (*valid false).
bool toPath(v8::Isolate* isolate, v8::Local<v8::Value> value, std::string* path,
            bool* valid) {
  if (!toUtf8(isolate, value, path)) return false;
  *valid = path->find('\0') == std::string::npos;
  return true;
}

// toPath for the functions that do nothing with a path they refuse.
bool validPath(v8::Isolate* isolate, v8::Local<v8::Value> value,
               std::string* path) {
  bool valid;
  return toPath(isolate, value, path, &valid) && valid;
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

// Reads the option `name` of an options argument (anything but an object
// has none) into *value; false with the exception pending when reading it
// throws. *value is left as it was when the option is absent.
bool readOption(v8::Isolate* isolate, v8::Local<v8::Value> options,
                const char* name, v8::Local<v8::Value>* value) {
  if (!options->IsObject()) return true;
  v8::Local<v8::Value> given;
  if (!options.As<v8::Object>()
           ->Get(isolate->GetCurrentContext(), newKey(isolate, name))
           .ToLocal(&given)) {
    return false;
  }
  if (!given->IsUndefined()) *value = given;
  return true;
}

// A boolean option (false when absent).
bool flagOption(v8::Isolate* isolate, v8::Local<v8::Value> options,
                const char* name, bool* flag) {
  v8::Local<v8::Value> value = v8::False(isolate);
  if (!readOption(isolate, options, name, &value)) return false;
  *flag = value->BooleanValue(isolate);
  return true;
}

// Whether an options argument asks for bytes ({bytes: true}) rather than a
// byte string; false with the exception pending when reading it throws.
bool wantsBytes(v8::Isolate* isolate, v8::Local<v8::Value> options,
                bool* bytes) {
  return flagOption(isolate, options, "bytes", bytes);
}

void readFile(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::HandleScope handleScope(isolate);
  std::string path;
  bool asBytes;
  if (!validPath(isolate, info[0], &path)) return;
  if (!wantsBytes(isolate, info[1], &asBytes)) return;
  v8::Local<v8::Value> result =
      readFileBytes(isolate, path.c_str(), kReadLimit, asBytes);
  if (!result.IsEmpty()) info.GetReturnValue().Set(result);
}

// Opens a regular file for reading: its descriptor, or a negative libuv
// error code: the system's (not found, out of descriptors, a symbolic link
// as the last part of the path ...), or UV_EINVAL for anything that is not
// a regular file. Opening never waits (a FIFO opens at once).
int openRegular(const char* path, struct stat* status) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -errno;
  if (fstat(fd, status) != 0) {
    int error = -errno;
    close(fd);
    return error;
  }
  if (!S_ISREG(status->st_mode)) {
    close(fd);
    return UV_EINVAL;
  }
  return fd;
}

// The descriptor functions, for files too large to read whole: openFile
// gives {fd, size, modified} for a regular file (a symbolic link as the
// last part of the path is refused), readAt reads a piece at a position,
// closeFile closes. openFile's failure is undefined, or with {errors: true}
// the negative libuv error code, so that a caller can tell a missing file
// from a process out of descriptors.
void openFile(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::HandleScope handleScope(isolate);
  std::string path;
  bool valid;
  bool errors;
  if (!toPath(isolate, info[0], &path, &valid)) return;
  if (!flagOption(isolate, info[1], "errors", &errors)) return;
  struct stat status;
  int fd = valid ? openRegular(path.c_str(), &status) : UV_EINVAL;
  if (fd < 0) {
    if (errors) info.GetReturnValue().Set(fd);
    return;
  }
  Task::get(isolate)->part<OpenFiles>()->fds.insert(fd);
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::Object> result = v8::Object::New(isolate);
  double modified = static_cast<double>(status.st_mtim.tv_sec) * 1000 +
                    static_cast<double>(status.st_mtim.tv_nsec / 1000000);
  setField(context, result, newKey(isolate, "fd"),
           v8::Integer::New(isolate, fd));
  setField(context, result, newKey(isolate, "size"),
           v8::Number::New(isolate, static_cast<double>(status.st_size)));
  setField(context, result, newKey(isolate, "modified"),
           v8::Number::New(isolate, modified));
  info.GetReturnValue().Set(result);
}

// Pieces are at most this long, so a piece can never be a string too long
// for the engine.
constexpr double kMaxPiece = 16 * 1024 * 1024;

void readAt(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::HandleScope handleScope(isolate);
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  int32_t fd;
  double position;
  double length;
  bool asBytes;
  if (!info[0]->Int32Value(context).To(&fd) ||
      !info[1]->NumberValue(context).To(&position) ||
      !info[2]->NumberValue(context).To(&length) ||
      !wantsBytes(isolate, info[3], &asBytes)) {
    return;
  }
  if (!OpenFiles::has(isolate, fd) ||
      !(position >= 0 && position <= 9007199254740991.0) ||
      !(length >= 0 && length <= kMaxPiece)) {
    return;
  }
  size_t read = 0;
  size_t size = static_cast<size_t>(length);
  char* buffer = readPiece(fd, static_cast<off_t>(position), size, &read);
  if (buffer == nullptr) return;
  v8::Local<v8::Value> result =
      takeFileBytes(isolate, buffer, read, size > 0 ? size : 1, asBytes);
  if (!result.IsEmpty()) info.GetReturnValue().Set(result);
}

void closeFile(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  int32_t fd;
  if (!info[0]->Int32Value(isolate->GetCurrentContext()).To(&fd)) return;
  // The number leaves the table whatever close says: after a failed close
  // the descriptor may already be gone, or reused by the runtime.
  if (!OpenFiles::has(isolate, fd)) {
    info.GetReturnValue().Set(-1);
    return;
  }
  Task::get(isolate)->findPart<OpenFiles>()->fds.erase(fd);
  info.GetReturnValue().Set(close(fd) == 0 ? 0 : -1);
}

// The path with every symbolic link, "." and ".." resolved; undefined when
// some part of it does not exist.
void realPath(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::HandleScope handleScope(isolate);
  std::string path;
  if (!validPath(isolate, info[0], &path)) return;
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return;
  v8::Local<v8::String> result;
  if (newUtf8String(isolate, resolved, strlen(resolved)).ToLocal(&result)) {
    info.GetReturnValue().Set(result);
  }
  free(resolved);
}

void writeFile(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::HandleScope handleScope(isolate);
  std::string path;
  bool valid;
  if (!toPath(isolate, info[0], &path, &valid)) return;
  ByteView bytes;
  v8::Local<v8::String> data;
  if (!bytes.set(info[1]) &&
      !info[1]->ToString(isolate->GetCurrentContext()).ToLocal(&data)) {
    return;
  }
  if (!valid) {
    info.GetReturnValue().Set(-1);
    return;
  }
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    info.GetReturnValue().Set(-1);
    return;
  }
  bool written = data.IsEmpty() ? writeAll(fd, bytes._data, bytes._length)
                                : writeString(isolate, fd, data);
  // A failed close can mean the data never reached the file.
  if (close(fd) != 0) written = false;
  if (!written) info.GetReturnValue().Set(-1);
}

// readDirectory(path, {limit}): the entry names in the system's order;
// with a limit, reading stops after that many entries, so that a folder of
// any size costs at most the limit (the system reads the rest never).
void readDirectory(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::HandleScope handleScope(isolate);
  std::string path;
  bool valid;
  if (!toPath(isolate, info[0], &path, &valid)) return;
  v8::Local<v8::Value> given;
  if (!readOption(isolate, info[1], "limit", &given)) return;
  double limit = INFINITY;
  if (!given.IsEmpty() &&
      !given->NumberValue(isolate->GetCurrentContext()).To(&limit)) {
    return;
  }
  if (!(limit >= 0)) limit = 0;
  std::vector<v8::Local<v8::Value>> names;
  DIR* directory = valid ? opendir(path.c_str()) : nullptr;
  if (directory != nullptr) {
    while (static_cast<double>(names.size()) < limit) {
      struct dirent* entry = readdir(directory);
      if (entry == nullptr) break;
      v8::Local<v8::String> name;
      if (newUtf8String(isolate, entry->d_name, strlen(entry->d_name))
              .ToLocal(&name)) {
        names.push_back(name);
      }
    }
    closedir(directory);
  }
  info.GetReturnValue().Set(
      v8::Array::New(isolate, names.data(), names.size()));
}

// The three one-request functions: the arguments as paths, one synchronous
// request on the task's loop, its result code.
enum class PathCall { kMakeDirectory, kRename, kUnlink };

void runPathCall(const v8::FunctionCallbackInfo<v8::Value>& info,
                 PathCall call) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::HandleScope handleScope(isolate);
  std::string from;
  std::string to;
  bool fromValid;
  bool toValid = true;
  if (!toPath(isolate, info[0], &from, &fromValid)) return;
  if (call == PathCall::kRename && !toPath(isolate, info[1], &to, &toValid))
    return;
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

// stat(path, {links}): the metadata of what the path names, never its
// contents: {type, size, mtime, ctime, mode}; undefined when it cannot be
// looked at. Links are followed, unless {links: false}: then a symbolic
// link is described itself, with the type "link". Times are milliseconds
// since the epoch, with the sub-millisecond part kept, so that two writes
// within one millisecond still differ.
void statPath(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::HandleScope handleScope(isolate);
  std::string path;
  if (!validPath(isolate, info[0], &path)) return;
  v8::Local<v8::Value> links = v8::True(isolate);
  if (!readOption(isolate, info[1], "links", &links)) return;
  bool follow = links->BooleanValue(isolate);
  uv_fs_t request;
  uv_loop_t* loop = Task::get(isolate)->loop();
  int result = follow ? uv_fs_stat(loop, &request, path.c_str(), nullptr)
                      : uv_fs_lstat(loop, &request, path.c_str(), nullptr);
  uv_stat_t status = request.statbuf;
  uv_fs_req_cleanup(&request);
  if (result != 0) return;
  const char* type = S_ISREG(status.st_mode)   ? "file"
                     : S_ISDIR(status.st_mode) ? "directory"
                     : S_ISLNK(status.st_mode) ? "link"
                                               : "other";
  auto milliseconds = [](uv_timespec_t t) {
    return static_cast<double>(t.tv_sec) * 1000.0 +
           static_cast<double>(t.tv_nsec) / 1e6;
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
           v8::Integer::NewFromUnsigned(
               isolate, static_cast<uint32_t>(status.st_mode & 07777)));
  info.GetReturnValue().Set(object);
}

// A descriptor limit as a number: Infinity when there is none.
v8::Local<v8::Number> limitValue(v8::Isolate* isolate, rlim_t limit) {
  return v8::Number::New(
      isolate, limit == RLIM_INFINITY ? INFINITY : static_cast<double>(limit));
}

// raiseDescriptorLimit(): raises the process's soft limit of open
// descriptors to its hard limit, for a server that holds one per client;
// {previous, soft, hard}, the soft limit before and after (unchanged when
// the system refuses), or undefined when the limits cannot be read. Tasks
// started later by executing the program inherit the raised limit.
void raiseDescriptorLimit(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::HandleScope handleScope(isolate);
  struct rlimit limits;
  if (getrlimit(RLIMIT_NOFILE, &limits) != 0) return;
  rlim_t previous = limits.rlim_cur;
  if (limits.rlim_cur != limits.rlim_max) {
    struct rlimit raised = limits;
    raised.rlim_cur = limits.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limits = raised;
  }
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::Object> object = v8::Object::New(isolate);
  setField(context, object, newKey(isolate, "previous"),
           limitValue(isolate, previous));
  setField(context, object, newKey(isolate, "soft"),
           limitValue(isolate, limits.rlim_cur));
  setField(context, object, newKey(isolate, "hard"),
           limitValue(isolate, limits.rlim_max));
  info.GetReturnValue().Set(object);
}

}  // namespace

void File::install(v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> global) {
  v8::Local<v8::ObjectTemplate> file = v8::ObjectTemplate::New(isolate);
  auto function = [&](const char* name, v8::FunctionCallback callback) {
    installFunction(isolate, file, name, callback);
  };
  function("readFile", readFile);
  function("writeFile", writeFile);
  function("readDirectory", readDirectory);
  function("makeDirectory", makeDirectory);
  function("renameFile", renameFile);
  function("unlinkFile", unlinkFile);
  function("openFile", openFile);
  function("readAt", readAt);
  function("closeFile", closeFile);
  function("realPath", realPath);
  function("stat", statPath);
  function("raiseDescriptorLimit", raiseDescriptorLimit);
  global->Set(newKey(isolate, "File"), file);
}
