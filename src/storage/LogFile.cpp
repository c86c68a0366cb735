#include "storage/LogFile.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include "base/Errors.h"
#include "base/Strings.h"

namespace {

using Units = std::vector<LogFile::Unit>;

// Where the unit holding byte `at` begins: `at` itself when a unit ends
// there.
size_t unitStart(const Units& units, size_t at) {
  size_t start = 0;
  for (const LogFile::Unit& unit : units) {
    if (unit.end > at) break;
    start = unit.end;
  }
  return start;
}

// What the units from byte `from` on count for.
double linesFrom(const Units& units, size_t from) {
  double lines = 0;
  for (const LogFile::Unit& unit : units) {
    if (unit.end > from) lines += unit.lines;
  }
  return lines;
}

bool isRegularFile(int fd) {
  struct stat status;
  return fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

// Takes the last `bytes` this descriptor appended back out of its file (a
// line cut by a full disk), unless someone else appended since: the
// descriptor's offset is where its last write ended.
void takeBack(int fd, size_t bytes) {
  struct stat status;
  off_t end = lseek(fd, 0, SEEK_CUR);
  if (end < 0 || fstat(fd, &status) != 0 || status.st_size != end ||
      static_cast<size_t>(end) < bytes) {
    return;
  }
  while (ftruncate(fd, end - static_cast<off_t>(bytes)) != 0 &&
         errno == EINTR) {
  }
}

// Writes data to fd at once, waiting up to waitMs for a full pipe while
// `mustFinish(done)` says the bytes written so far end inside a unit;
// the bytes written.
template <class MustFinish>
size_t writeNow(int fd, const char* data, size_t size, int waitMs,
                MustFinish mustFinish) {
  size_t done = 0;
  uint64_t until = uv_hrtime() / 1000000 + static_cast<uint64_t>(waitMs);
  while (done < size) {
    ssize_t written = ::write(fd, data + done, size - done);
    if (written > 0) {
      done += static_cast<size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        mustFinish(done)) {
      uint64_t now = uv_hrtime() / 1000000;
      if (now >= until) break;
      struct pollfd ready = {fd, POLLOUT, 0};
      poll(&ready, 1, static_cast<int>(until - now));
      continue;
    }
    break;
  }
  return done;
}

}  // namespace

void LogFile::install(v8::Isolate* isolate,
                      v8::Local<v8::ObjectTemplate> global) {
  installFunction(isolate, global, "LogFile", construct);
}

LogFile::LogFile(Task* task) : ScriptWrapped<LogFile>(task) {
  static const ScriptMethod kMethods[] = {
      {"write", method<write>},
      {"reopen", method<reopen>},
      {"flush", method<flush>},
  };
  static const ScriptProperty kProperties[] = {
      {"dropped", method<dropped>},
      {"pending", method<pending>},
  };
  wrap(kMethods, kProperties);
  uv_timer_init(task->loop(), &_retry);
  _retry.data = this;
}

LogFile::~LogFile() {
  closeDescriptor(_oldFd);
  closeDescriptor(_fd);
}

void LogFile::closeDescriptor(int fd) {
  if (fd < 0 || fd == STDOUT_FILENO) return;
  uv_fs_t request;
  uv_fs_close(_task->loop(), &request, fd, nullptr);
  uv_fs_req_cleanup(&request);
}

int LogFile::open() {
  if (_path.empty()) {
    // A pipe is opened once more, as a description of our own that can be
    // non-blocking without changing the one other processes share: a
    // thread-pool write then never waits for a reader (which would also
    // hold the process at exit, when libuv joins its threads).
    _fd = STDOUT_FILENO;
    struct stat status;
    if (fstat(STDOUT_FILENO, &status) == 0 && S_ISFIFO(status.st_mode)) {
      int own = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (own >= 0) _fd = own;
    }
    return 0;
  }
  uv_fs_t request;
  int fd = uv_fs_open(_task->loop(), &request, _path.c_str(),
                      O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644, nullptr);
  uv_fs_req_cleanup(&request);
  if (fd < 0) return fd;
  _fd = fd;
  return 0;
}

void LogFile::onCollected() {
  _gone = true;
  // Lines gathered for the next write still go.
  if (_scheduled) writeGatheredNow();
  // Bytes waiting for a full pipe are given up; a write on the thread pool
  // finishes first.
  if (_waiting) {
    uv_timer_stop(&_retry);
    _waiting = false;
    _busy = false;
    giveUpWriting(_oldFd >= 0 ? _oldFd : _fd);
  }
  if (!_busy) closeTimer();
}

void LogFile::closeTimer() {
  if (uv_is_closing(reinterpret_cast<uv_handle_t*>(&_retry))) return;
  uv_close(reinterpret_cast<uv_handle_t*>(&_retry), [](uv_handle_t* handle) {
    delete static_cast<LogFile*>(handle->data);
  });
}

// new LogFile(path, limit): path undefined or null for standard output;
// limit the bytes that may wait to be written (default 1 MiB). Throws when
// the file cannot be opened.
void LogFile::construct(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::HandleScope handleScope(isolate);
  std::string path;
  if (!info[0]->IsNullOrUndefined()) {
    if (!toUtf8(isolate, info[0], &path)) return;
    if (path.empty() || path.find('\0') != std::string::npos) {
      throwError(isolate, "LogFile(): the path must be a non-empty string",
                 ErrorKind::kTypeError);
      return;
    }
  }
  size_t limit = kDefaultLimit;
  if (!info[1]->IsUndefined()) {
    double given = 0;
    if (!info[1]->NumberValue(isolate->GetCurrentContext()).To(&given)) return;
    if (!std::isfinite(given) || given < 0 || given > 1073741824.0) {
      throwError(isolate, "LogFile(): the limit must be 0 to 1073741824 bytes",
                 ErrorKind::kRangeError);
      return;
    }
    limit = static_cast<size_t>(given);
  }
  LogFile* log = new LogFile(Task::get(isolate));
  log->_path = path;
  log->_limit = limit;
  v8::Local<v8::Object> object = log->_object.Get(isolate);
  int result = log->open();
  if (result == 0) {
    info.GetReturnValue().Set(object);
  } else {
    throwUvError(isolate, "cannot open " + path + ": " + uv_strerror(result),
                 result);
  }
  log->release();
}

// write(text, lines): queues the text's bytes (the byte-string rule); true,
// or false when the text was dropped because the queue is full. `lines`
// (default 1) is what the text counts for in `dropped`.
void LogFile::write(LogFile* self,
                    const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::Local<v8::String> text;
  if (!info[0]->ToString(isolate->GetCurrentContext()).ToLocal(&text)) return;
  double lines = 1;
  if (!info[1]->IsUndefined()) {
    if (!info[1]->NumberValue(isolate->GetCurrentContext()).To(&lines)) return;
    if (!std::isfinite(lines) || lines < 0) lines = 1;
  }
  ByteMeasure measure = measureBytes(isolate, text);
  // What gathered goes now, which makes room as it always did for an idle
  // file.
  if (self->_queued.size() + measure.length > self->_limit &&
      self->_scheduled && !self->_busy) {
    self->writeGatheredNow();
  }
  if (self->_queued.size() + measure.length > self->_limit) {
    self->_dropped += lines;
    info.GetReturnValue().Set(false);
    return;
  }
  size_t at = self->_queued.size();
  self->_queued.resize(at + measure.length);
  writeBytes(isolate, text, measure, &self->_queued[at]);
  self->_queuedUnits.push_back({self->_queued.size(), lines});
  if (!self->_busy) self->scheduleWrite();
  info.GetReturnValue().Set(true);
}

void LogFile::scheduleWrite() {
  if (_scheduled) return;
  _scheduled = true;
  uv_timer_start(&_retry, onGathered, kGatherMs, 0);
}

void LogFile::writeGatheredNow() {
  uv_timer_stop(&_retry);
  _scheduled = false;
  startWrite();
}

void LogFile::onGathered(uv_timer_t* timer) {
  LogFile* self = static_cast<LogFile*>(timer->data);
  self->_scheduled = false;
  if (!self->_busy) self->startWrite();
}

void LogFile::startWrite() {
  if (_queued.empty()) return;
  _writing.swap(_queued);
  _queued.clear();
  _writingUnits.swap(_queuedUnits);
  _queuedUnits.clear();
  _writtenBytes = 0;
  _busy = true;
  uv_buf_t buffer =
      uv_buf_init(&_writing[0], static_cast<unsigned>(_writing.size()));
  _request.data = this;
  int result =
      uv_fs_write(_task->loop(), &_request, _fd, &buffer, 1, -1, onWritten);
  if (result != 0) {
    _busy = false;
    giveUpWriting(_fd);
  }
}

void LogFile::giveUpWriting(int fd) {
  size_t start = unitStart(_writingUnits, _writtenBytes);
  if (start < _writtenBytes) {
    if (isRegularFile(fd)) {
      takeBack(fd, _writtenBytes - start);
    } else {
      // A pipe cannot take bytes back: the cut line is finished if the
      // reader takes it soon, and the lines after it are dropped.
      size_t end = _writtenBytes;
      for (const Unit& unit : _writingUnits) {
        if (unit.end > _writtenBytes) {
          end = unit.end;
          break;
        }
      }
      size_t done = writeNow(fd, &_writing[_writtenBytes], end - _writtenBytes,
                             kFinishLineMs, [](size_t) { return true; });
      if (_writtenBytes + done == end) start = end;
    }
  }
  _dropped += linesFrom(_writingUnits, start);
  _writing.clear();
  _writingUnits.clear();
  _writtenBytes = 0;
}

// Writes the rest of _writing (after a short write or a full pipe); false
// when the write could not start.
bool LogFile::continueWrite() {
  uv_buf_t buffer =
      uv_buf_init(&_writing[_writtenBytes],
                  static_cast<unsigned>(_writing.size() - _writtenBytes));
  int fd = _oldFd >= 0 ? _oldFd : _fd;
  _request.data = this;
  _busy =
      uv_fs_write(_task->loop(), &_request, fd, &buffer, 1, -1, onWritten) == 0;
  return _busy;
}

void LogFile::onRetry(uv_timer_t* timer) {
  LogFile* self = static_cast<LogFile*>(timer->data);
  self->_waiting = false;
  if (self->continueWrite()) return;
  self->giveUpWriting(self->_oldFd >= 0 ? self->_oldFd : self->_fd);
}

void LogFile::onWritten(uv_fs_t* request) {
  LogFile* self = static_cast<LogFile*>(request->data);
  ssize_t result = request->result;
  uv_fs_req_cleanup(request);
  self->_busy = false;
  if (result == UV_EAGAIN && !self->_gone) {
    // A full pipe: the bytes stay, and are tried again shortly, while new
    // lines queue up to the limit.
    self->_busy = true;
    self->_waiting = true;
    uv_timer_start(&self->_retry, onRetry, kRetryMs, 0);
    return;
  }
  int fd = self->_oldFd >= 0 ? self->_oldFd : self->_fd;
  if (result > 0 && self->_writtenBytes + result < self->_writing.size()) {
    // A short write (a pipe taking part of it, a disk filling up): the
    // rest goes next, and a full disk then fails it.
    self->_writtenBytes += static_cast<size_t>(result);
    if (self->continueWrite()) return;
    result = -1;
  }
  if (result <= 0) {
    self->giveUpWriting(fd);
  } else {
    self->_writing.clear();
    self->_writingUnits.clear();
    self->_writtenBytes = 0;
  }
  if (self->_oldFd >= 0) {
    self->closeDescriptor(self->_oldFd);
    self->_oldFd = -1;
  }
  if (!self->_gone) self->startWrite();
  if (self->_gone && !self->_busy) self->closeTimer();
}

// reopen(): opens the path again (after a log rotation moved the file);
// 0, or a negative libuv error code with the old file kept.
void LogFile::reopen(LogFile* self,
                     const v8::FunctionCallbackInfo<v8::Value>& info) {
  if (self->_path.empty()) {
    info.GetReturnValue().Set(0);
    return;
  }
  int old = self->_fd;
  int result = self->open();
  if (result != 0) {
    info.GetReturnValue().Set(result);
    return;
  }
  if (self->_busy) {
    // The write in flight uses the old descriptor (a second reopen during
    // the same write closes the one between at once).
    if (self->_oldFd >= 0) {
      self->closeDescriptor(old);
    } else {
      self->_oldFd = old;
    }
  } else {
    self->closeDescriptor(old);
  }
  info.GetReturnValue().Set(0);
}

// flush(): writes what is queued now and waits for it, for a last line
// before the process ends; true when all of it was written. Lines that
// cannot be written are dropped whole and counted: a line a full pipe cut
// waits a little for the rest, one a full disk cut is taken back out. Bytes
// a full pipe held for the retry go first; a write already in flight stays
// on the thread pool.
void LogFile::flush(LogFile* self,
                    const v8::FunctionCallbackInfo<v8::Value>& info) {
  if (self->_waiting) {
    uv_timer_stop(&self->_retry);
    self->_waiting = false;
    self->_busy = false;
    size_t from = self->_writtenBytes;
    std::string rest = self->_writing.substr(from);
    Units units;
    for (const Unit& unit : self->_writingUnits) {
      if (unit.end > from) units.push_back({unit.end - from, unit.lines});
    }
    for (const Unit& unit : self->_queuedUnits) {
      units.push_back({unit.end + rest.size(), unit.lines});
    }
    rest += self->_queued;
    self->_queued.swap(rest);
    self->_queuedUnits.swap(units);
    self->_writing.clear();
    self->_writingUnits.clear();
    self->_writtenBytes = 0;
  }
  const Units& units = self->_queuedUnits;
  int fd = self->_fd;
  size_t done =
      writeNow(fd, self->_queued.data(), self->_queued.size(), kFinishLineMs,
               [&units](size_t at) { return unitStart(units, at) != at; });
  size_t start = unitStart(units, done);
  if (start < done && isRegularFile(fd)) takeBack(fd, done - start);
  bool all = done == self->_queued.size();
  if (!all) self->_dropped += linesFrom(units, start);
  self->_queued.clear();
  self->_queuedUnits.clear();
  info.GetReturnValue().Set(all);
}

void LogFile::dropped(LogFile* self,
                      const v8::FunctionCallbackInfo<v8::Value>& info) {
  info.GetReturnValue().Set(self->_dropped);
}

void LogFile::pending(LogFile* self,
                      const v8::FunctionCallbackInfo<v8::Value>& info) {
  info.GetReturnValue().Set(static_cast<double>(
      self->_queued.size() + self->_writing.size() - self->_writtenBytes));
}
