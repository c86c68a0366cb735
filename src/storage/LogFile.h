// LogFile: an appending writer for log lines that never makes its task wait.
//
// write() only queues the bytes; one write request at a time runs on
// libuv's thread pool and takes everything queued when it starts. An idle
// file starts its next write kGatherMs after the first line, so that a busy
// task's lines go many to a write instead of waking the pool for each. The
// queue is bounded: a line that does not fit while the file or pipe is slow (a
// full pipe, a stalled disk) is dropped and counted, never waited for.
//
// Lines are whole in the file or not there: each write() text is a unit
// (its end and the lines it counts for kept beside the bytes), and a write
// that stops inside a unit either goes on with the rest (a short write, a
// full pipe) or, where the file takes no more (a full disk), the part of
// the cut unit already written is taken back (the file truncated to where
// the unit began) and the units not written are dropped and counted; the
// next write starts at a unit's start.
//
// States: idle (nothing in flight) or writing (_request in flight, its
// bytes in _writing). reopen() opens the path again for log rotation; a
// write in flight finishes on the old descriptor, which is closed in its
// callback. Standard output, when it is a pipe, is written through a
// non-blocking description of its own: a full pipe gives EAGAIN, and the
// same bytes are tried again by the retry timer (state waiting) while new
// lines queue up to the limit. When the script object goes (collection or
// task end) a write on the thread pool finishes first, bytes waiting for a
// full pipe are given up, and the object is deleted in the close callback
// of its timer; no callback touches the engine.
#pragma once

#include <uv.h>
#include <v8.h>

#include <string>
#include <vector>

#include "runtime/ScriptWrapped.h"

class LogFile : public ScriptWrapped<LogFile> {
 public:
  static constexpr const void* kTag = nullptr;
  static constexpr size_t kDefaultLimit = 1 << 20;

  // One write() text: where its bytes end in the buffer and what it counts
  // for in `dropped`.
  struct Unit {
    size_t end;
    double lines;
  };

  // Adds the global constructor `LogFile`.
  static void install(v8::Isolate* isolate,
                      v8::Local<v8::ObjectTemplate> global);

  void onCollected();
  void onTaskEnd() { onCollected(); }

 private:
  explicit LogFile(Task* task);
  ~LogFile();

  static void construct(const v8::FunctionCallbackInfo<v8::Value>& info);
  static void write(LogFile* self,
                    const v8::FunctionCallbackInfo<v8::Value>& info);
  static void reopen(LogFile* self,
                     const v8::FunctionCallbackInfo<v8::Value>& info);
  static void dropped(LogFile* self,
                      const v8::FunctionCallbackInfo<v8::Value>& info);
  static void pending(LogFile* self,
                      const v8::FunctionCallbackInfo<v8::Value>& info);
  static void flush(LogFile* self,
                    const v8::FunctionCallbackInfo<v8::Value>& info);
  static void onWritten(uv_fs_t* request);
  static void onRetry(uv_timer_t* timer);
  bool continueWrite();
  void closeTimer();
  // Ends the write in _writing where it stopped: the cut unit is taken back
  // (a file) or finished (a pipe), and what follows is dropped and counted.
  void giveUpWriting(int fd);

  // Opens _path for appending; 0 or a negative libuv error code.
  int open();
  void startWrite();
  void scheduleWrite();
  // Starts the scheduled write without waiting for its timer.
  void writeGatheredNow();
  static void onGathered(uv_timer_t* timer);
  void closeDescriptor(int fd);

  std::string _path;  // empty: standard output
  int _fd = -1;
  int _oldFd = -1;  // replaced by reopen() during a write
  size_t _limit = kDefaultLimit;
  std::string _queued;
  std::vector<Unit> _queuedUnits;
  std::string _writing;
  std::vector<Unit> _writingUnits;
  size_t _writtenBytes = 0;
  double _dropped = 0;
  bool _busy = false;
  bool _gone = false;       // the script object is gone
  bool _waiting = false;    // _writing waits for the retry timer
  bool _scheduled = false;  // the timer will start the next write
  uv_fs_t _request;
  uv_timer_t _retry;  // the retry, or the gathering delay
  static constexpr uint64_t kRetryMs = 10;
  static constexpr uint64_t kGatherMs = 1;
  // How long a cut line may wait for a full pipe when nothing can wait for
  // the loop (flush, the object's end).
  static constexpr int kFinishLineMs = 1000;
};
