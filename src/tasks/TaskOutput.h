// TaskOutput: a child's standard output and error, read by its parent.
//
// With `onOutput` in its options a child's fds 1 and 2 are pipes instead
// of the parent's own. Each is cut into lines (a line longer than the line
// limit keeps its first bytes and loses the rest) and every line is handed
// to onOutput(line, stream, dropped), stream "stdout" or "stderr". Lines
// come at most at the rate limit (a bucket of one second's worth, refilled
// steadily); lines beyond it are dropped, and their number is passed with
// the next line that is delivered (or with a null line when the stream
// ends). The object frees itself once both pipes have closed.
#pragma once

#include <uv.h>
#include <v8.h>

#include <cstdint>
#include <string>

class Task;

struct OutputLimits {
  // Bytes of one line handed on.
  uint32_t lineBytes = 4096;
  // Lines handed on per second, both streams together.
  uint32_t linesPerSecond = 100;
};

class TaskOutput {
 public:
  TaskOutput(Task* task, v8::Local<v8::Function> callback,
             const OutputLimits& limits);
  TaskOutput(const TaskOutput&) = delete;
  TaskOutput& operator=(const TaskOutput&) = delete;

  // Initialises the pipes; false when libuv refuses.
  bool init(uv_loop_t* loop);
  // Makes a pipe for each stream, reading its end here; the child's write
  // ends go to childEnds[0] and [1], for the caller to pass on and close.
  // 0 or a libuv error.
  int openPipes(int childEnds[2]);
  // Starts reading once the child is spawned.
  void start();
  // Stops delivering and closes both pipes; the object goes once they have
  // closed. Nothing may use it afterwards.
  void close();
  // Called (with data) when both pipes have ended and the object has closed
  // itself; not called after close().
  void setEndCallback(void (*callback)(void*), void* data) {
    _endCallback = callback;
    _endData = data;
  }

 private:
  struct Stream {
    uv_pipe_t pipe;
    TaskOutput* owner;
    const char* name;
    std::string line;
    bool cut = false;
    bool initialized = false;
    bool ended = false;
  };

  ~TaskOutput() = default;
  static void onAlloc(uv_handle_t* handle, size_t suggested, uv_buf_t* buf);
  static void onRead(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);
  static void onClosed(uv_handle_t* handle);
  void take(Stream* stream, const char* data, size_t length);
  void endLine(Stream* stream);
  void deliver(Stream* stream, const std::string* line);
  bool allowed();

  Task* _task;
  v8::Global<v8::Function> _callback;
  OutputLimits _limits;
  Stream _streams[2];
  char _buffer[64 * 1024];
  double _tokens;
  uint64_t _filledAt = 0;
  uint64_t _dropped = 0;
  int _open = 0;
  bool _closing = false;
  void (*_endCallback)(void*) = nullptr;
  void* _endData = nullptr;
};
