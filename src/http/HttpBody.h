// HttpBody: a request body as script sees it, an async iterable of
// Uint8Array chunks as they arrive (`for await (const chunk of
// request.body)`), with `bytes()` and `text()` for the whole of it.
//
// The connection pushes the bytes it reads into the body's queue and asks
// queued() to decide whether to read on: while the script is behind, the
// socket is not read. Reads are settled at safe points only (settle(),
// called by the connection once it is done with its input), never from
// inside the parser. A read in flight holds the body (its promise waits in
// the task's table, and the body must live to settle it).
//
// Who points at whom: the connection holds the body until the body is
// collected (bodyGone) or the request is over (detach); the body holds its
// connection until then. Either side clears the other's pointer.
#pragma once

#include <v8.h>

#include <cstdint>
#include <string>

#include "runtime/ScriptWrapped.h"

class HttpConnection;

class HttpBody : public ScriptWrapped<HttpBody> {
 public:
  static constexpr const void* kTag = nullptr;

  // Beyond this many queued bytes the connection stops reading.
  static constexpr size_t kWindow = 262144;

  // A body for the connection's current request; length is the declared
  // Content-Length (-1 for a chunked body). Null when the script object
  // could not be made (an exception is pending).
  static HttpBody* make(Task* task, HttpConnection* connection, int64_t length);

  explicit HttpBody(Task* task) : ScriptWrapped<HttpBody>(task) {}
  ~HttpBody();

  void onCollected();

  // From the connection.
  void push(const char* data, size_t length);
  void end();
  // The body cannot be had whole: code and message of the error every
  // read from now on rejects with.
  void fail(const char* code, const char* message);
  // The connection is done with the body (its request is over or the
  // connection gone): a body not yet ended fails with code and message.
  void detach(const char* code, const char* message);
  // Settles a waiting read from what has arrived.
  void settle();

  size_t queued() const { return _collect ? 0 : _queue.size(); }
  // Whether the script has asked for the body (for 100-continue).
  bool started() const { return _started; }

 private:
  enum class Read : uint8_t { kNone, kNext, kBytes, kText };

  static void next(HttpBody* self,
                   const v8::FunctionCallbackInfo<v8::Value>& info);
  static void finish(HttpBody* self,
                     const v8::FunctionCallbackInfo<v8::Value>& info);
  static void bytes(HttpBody* self,
                    const v8::FunctionCallbackInfo<v8::Value>& info);
  static void text(HttpBody* self,
                   const v8::FunctionCallbackInfo<v8::Value>& info);
  static void iterator(HttpBody* self,
                       const v8::FunctionCallbackInfo<v8::Value>& info);
  static void length(HttpBody* self,
                     const v8::FunctionCallbackInfo<v8::Value>& info);

  // Starts a read of that kind: its promise, settled at once when it can.
  void startRead(const v8::FunctionCallbackInfo<v8::Value>& info, Read kind);
  // Settles the waiting read when it can be; inScript for a call from
  // script, whose reactions run once it returns.
  void trySettle(bool inScript);
  v8::Local<v8::Value> makeError();
  void leaveConnection();

  HttpConnection* _connection = nullptr;
  int64_t _length = -1;
  std::string _queue;
  bool _ended = false;
  bool _started = false;
  bool _collect = false;  // bytes() or text(): the rest is gathered whole
  bool _abandoned = false;
  std::string _errorCode;
  std::string _errorMessage;
  Read _read = Read::kNone;
  promiseid_t _promise = -1;
};
