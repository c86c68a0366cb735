/*
 * Reads two child pipes through libuv, cuts their bytes into lines and hands those the rate allows
 * to a script function. Data goes from onRead to take, which gathers each stream's line, then
 * through endLine, which asks allowed for a token, to deliver. Buffer, tokens and drop count are
 * shared by both streams. The calls run init, openPipes, start; after close the object lives on
 * until the last onClosed deletes it.
 */
#include "tasks/TaskOutput.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/Strings.h"
#include "runtime/CallbackScope.h"

TaskOutput::TaskOutput(Task* task, v8::Local<v8::Function> callback,
                       const OutputLimits& limits)
    : _task(task), _callback(task->isolate(), callback), _limits(limits) {
  // The bucket starts full, so with a limit of 100 the first 100 lines pass even if they come at
  // once.
  _tokens = limits.linesPerSecond;
  _streams[0].name = "stdout";
  _streams[1].name = "stderr";
  for (Stream& stream : _streams) {
    stream.owner = this;
    memset(&stream.pipe, 0, sizeof(stream.pipe));
  }
}

bool TaskOutput::init(uv_loop_t* loop) {
  for (Stream& stream : _streams) {
    if (uv_pipe_init(loop, &stream.pipe, 0) != 0) return false;
    stream.initialized = true;
    stream.pipe.data = &stream;
    // Counts the handles onClosed must see closed. If the second uv_pipe_init fails this stays 1,
    // and close() still frees the object properly.
    ++_open;
  }
  return true;
}

int TaskOutput::openPipes(int childEnds[2]) {
  for (int i = 0; i < 2; ++i) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
      int status = uv_translate_sys_error(errno);
      // On failure the caller gets no descriptors to close: the write end already made for stdout
      // is taken back here. The read end of stdout belongs to its uv handle by then and goes with
      // close().
      if (i == 1) ::close(childEnds[0]);
      return status;
    }
    int status = uv_pipe_open(&_streams[i].pipe, ends[0]);
    if (status != 0) {
      ::close(ends[0]);
      ::close(ends[1]);
      if (i == 1) ::close(childEnds[0]);
      return status;
    }
    childEnds[i] = ends[1];
  }
  return 0;
}

void TaskOutput::start() {
  _filledAt = uv_hrtime();
  for (Stream& stream : _streams) {
    uv_read_start(reinterpret_cast<uv_stream_t*>(&stream.pipe), onAlloc,
                  onRead);
  }
}

void TaskOutput::close() {
  if (_closing) return;
  _closing = true;
  // Dropped at once, not with the object, so that the function is not kept alive while the handles
  // close.
  _callback.Reset();
  int initialized = 0;
  for (Stream& stream : _streams) {
    if (!stream.initialized) continue;
    ++initialized;
    uv_close(reinterpret_cast<uv_handle_t*>(&stream.pipe), onClosed);
  }
  // With no handle open no onClosed will come, so the object has to be deleted here.
  if (initialized == 0) delete this;
}

void TaskOutput::onClosed(uv_handle_t* handle) {
  TaskOutput* self = static_cast<Stream*>(handle->data)->owner;
  if (--self->_open == 0) delete self;
}

void TaskOutput::onAlloc(uv_handle_t* handle, size_t, uv_buf_t* buf) {
  // One buffer serves both streams, because onRead uses up its bytes before it returns and take
  // copies an unfinished line into the stream.
  TaskOutput* self = static_cast<Stream*>(handle->data)->owner;
  *buf = uv_buf_init(self->_buffer, sizeof(self->_buffer));
}

void TaskOutput::onRead(uv_stream_t* handle, ssize_t nread,
                        const uv_buf_t* buf) {
  Stream* stream = static_cast<Stream*>(handle->data);
  TaskOutput* self = stream->owner;
  if (self->_closing) return;
  if (nread > 0) {
    self->take(stream, buf->base, static_cast<size_t>(nread));
  } else if (nread < 0) {
    uv_read_stop(handle);
    stream->ended = true;
    // The last line may lack its newline. The test of cut matters when the line limit is 0: the
    // line is then empty though bytes came.
    if (!stream->line.empty() || stream->cut) self->endLine(stream);
    // The script may have called close() from the line just delivered, so _closing is read again
    // after each delivery.
    if (self->_dropped != 0 && !self->_closing) self->deliver(stream, nullptr);
    // Both ended: nothing more can come, and the callback handle must not
    // outlive the child.
    if (!self->_closing && self->_streams[0].ended && self->_streams[1].ended) {
      void (*ended)(void*) = self->_endCallback;
      void* data = self->_endData;
      self->close();
      if (ended != nullptr) ended(data);
    }
  }
}

void TaskOutput::take(Stream* stream, const char* data, size_t length) {
  while (length > 0 && !_closing) {
    const char* newline = static_cast<const char*>(memchr(data, '\n', length));
    size_t part =
        newline != nullptr ? static_cast<size_t>(newline - data) : length;
    // With a limit of 4096 and 4000 bytes held, room is 96: a part of 200 bytes adds 96 and marks
    // the line as cut, while one of exactly 96 does not.
    size_t room = _limits.lineBytes > stream->line.size()
                      ? _limits.lineBytes - stream->line.size()
                      : 0;
    stream->line.append(data, part < room ? part : room);
    if (part > room) stream->cut = true;
    if (newline == nullptr) return;
    endLine(stream);
    data += part + 1;
    length -= part + 1;
  }
}

bool TaskOutput::allowed() {
  uint64_t now = uv_hrtime();
  // uv_hrtime counts nanoseconds: at 100 lines per second, 25 ms add 2.5 tokens. Fractions are
  // kept, so frequent calls lose nothing.
  _tokens +=
      static_cast<double>(now - _filledAt) * 1e-9 * _limits.linesPerSecond;
  if (_tokens > _limits.linesPerSecond) _tokens = _limits.linesPerSecond;
  _filledAt = now;
  if (_tokens < 1) return false;
  _tokens -= 1;
  return true;
}

void TaskOutput::endLine(Stream* stream) {
  if (allowed()) {
    deliver(stream, &stream->line);
  } else {
    ++_dropped;
  }
  stream->line.clear();
  stream->cut = false;
  // A cut line's tail is skipped up to its newline; that is done by take.
}

void TaskOutput::deliver(Stream* stream, const std::string* line) {
  if (_callback.IsEmpty()) return;
  v8::Isolate* isolate = _task->isolate();
  CallbackScope scope(_task);
  v8::Local<v8::Value> text = v8::Null(isolate);
  v8::Local<v8::String> decoded;
  if (line != nullptr &&
      newUtf8String(isolate, line->data(), line->size()).ToLocal(&decoded)) {
    text = stream->cut
               ? v8::String::Concat(isolate, decoded, newKey(isolate, "..."))
               : decoded;
  }
  v8::Local<v8::Value> args[] = {
      text, newKey(isolate, stream->name),
      v8::Number::New(isolate, static_cast<double>(_dropped))};
  // Reset before the call, so that lines dropped from here on count towards the next delivery.
  _dropped = 0;
  v8::Local<v8::Function> callback = _callback.Get(isolate);
  callback->Call(scope.context(), v8::Undefined(isolate), 3, args).IsEmpty();
}
