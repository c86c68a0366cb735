// Socket: a TCP endpoint for trusted scripts (see the design comment at the
// top of Socket.cpp).
#pragma once

#include <uv.h>
#include <v8.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/ByteResource.h"
#include "base/Bytes.h"
#include "runtime/ScriptWrapped.h"
#include "runtime/Task.h"

class TlsSession;
class Socket;

// A promise id carried in a libuv request's data (-1: settles nothing).
inline void* promiseData(promiseid_t id) {
  return reinterpret_cast<void*>(static_cast<intptr_t>(id));
}
inline promiseid_t promiseOf(const void* data) {
  return static_cast<promiseid_t>(reinterpret_cast<intptr_t>(data));
}

// One write: the libuv request followed directly by the bytes it writes, in
// one allocation, or, for a string whose bytes live in a ByteResource, the
// request alone holding a reference to those. data holds the promise id
// (-1: settles nothing).
struct WriteRequest {
  typedef void (Socket::*Completion)(promiseid_t id, int status);

  uv_write_t _request;
  Completion _completion;
  size_t _length;
  ByteResource* _shared = nullptr;
  // The bytes of a script buffer written in place: kept alive by its
  // backing store until the write is done.
  std::shared_ptr<v8::BackingStore> _store;
  const char* _storeData = nullptr;
  // Bytes handed over whole (a TLS session's output).
  std::string _owned;

  char* bytes() { return reinterpret_cast<char*>(this + 1); }
  const char* payload() {
    if (_shared != nullptr) return _shared->data();
    if (!_owned.empty()) return _owned.data();
    return _store ? _storeData : bytes();
  }
  promiseid_t promiseId() const { return promiseOf(_request.data); }

  // Room for length bytes, to be filled before the write starts.
  static WriteRequest* create(size_t length, promiseid_t id,
                              Completion completion);
  // The bytes of shared, which the request keeps until it is destroyed.
  static WriteRequest* create(ByteResource* shared, promiseid_t id,
                              Completion completion);
  // The bytes of a script buffer, which the request keeps until it is
  // destroyed.
  static WriteRequest* create(const ByteView& view, promiseid_t id,
                              Completion completion);
  // The bytes of owned, taken over by the request.
  static WriteRequest* create(std::string* owned, promiseid_t id,
                              Completion completion);
  static void destroy(WriteRequest* request);
};

class Socket : public ScriptWrapped<Socket> {
 public:
  // What a name is resolved for.
  enum class Resolve { kBind, kConnect };

  static constexpr const void* kTag = nullptr;

  enum Direction : int32_t { kNeither = 0, kIncoming = 1, kOutgoing = 2 };

  static void install(v8::Isolate* isolate,
                      v8::Local<v8::ObjectTemplate> global);

  explicit Socket(Task* task);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Lifetime hooks of ScriptWrapped.
  void onCollected();
  void onTaskEnd();

  // Stops reading and starts closing the handle, unless it is closing
  // already; the close completion settles _closePromise.
  void closeHandle();
  // Hands an Error with text to the error callback, or throws it.
  void reportError(const char* text);
  // prefix followed by libuv's text for code ("uv_write: broken pipe").
  static std::string uvMessage(const char* prefix, int code);
  // Rejects with an Error of that text carrying libuv's name of the code
  // as `code` (base/Errors.h).
  void rejectWithError(promiseid_t id, const char* prefix, int code);
  uv_stream_t* stream() { return reinterpret_cast<uv_stream_t*>(&_socket); }
  // Shuts the sending half; settles id (Error "uv_shutdown: ..." on failure).
  void startShutdown(promiseid_t id);

  // Starts a filled-in request on the handle, holding the socket until the
  // completion has run. On failure returns the libuv code and frees the
  // request; the completion is not called.
  int startWrite(WriteRequest* request);
  // Writes the bytes of a script buffer (plain or through TLS).
  void writeView(promiseid_t id, const ByteView& view);
  // The plain completion: settles id with 0 or "uv_write: ..." (a string).
  void settleWrite(promiseid_t id, int status);

  // TLS layer (SocketTls.cpp). receiveTls and writeTls are the TLS halves
  // of the read and write paths; shutdownTls writes out the session's output
  // and its close-notify alert before the sending half is shut.
  void receiveTls(const char* data, size_t length);
  void writeTls(promiseid_t id, v8::Local<v8::String> string);
  void writeTlsBytes(promiseid_t id, const char* data, size_t length);
  void shutdownTls(promiseid_t id);
  void continueShutdownTls(promiseid_t id, int status);
  enum class TlsOutput { kNone, kSent, kFailed };
  // The session's queued output in a request, or null when there is none.
  WriteRequest* takeTlsOutput(promiseid_t id,
                              WriteRequest::Completion completion);
  // Starts writing the next part of the session's output with completion.
  TlsOutput sendTlsOutput(promiseid_t id, WriteRequest::Completion completion);
  void flushTlsOutput();
  // Writes out what the session still holds without reporting anything
  // (it may run during collection); for a connection about to close.
  void drainTlsOutput();
  // Hands the engine's pending error to reportError.
  void reportTlsErrors();
  // Rejects a startTls still waiting for its handshake with text.
  void failTlsHandshake(const char* text);

  // Stores a script callback, unless the handle has closed: nothing could
  // call it any more, and nothing would release it.
  void keepCallback(v8::Global<v8::Value>* slot, v8::Local<v8::Value> callback);
  // Calls a stored callback with itself as receiver.
  void callBack(const v8::Global<v8::Value>& callback, int argc,
                v8::Local<v8::Value>* argv);

  // Fields, in the order the system defines them (_task, _refCount and
  // _object come from ScriptWrapped).
  uv_tcp_t _socket;
  TlsSession* _tls = nullptr;
  promiseid_t _startTlsPromise = -1;
  promiseid_t _closePromise = -1;
  bool _connected = false;
  std::string _hostname;
  int32_t _direction = kNeither;
  v8::Global<v8::Value> _onConnect;
  v8::Global<v8::Value> _onRead;
  v8::Global<v8::Value> _onError;
  // Set by the close completion: the handle may no longer be used at all.
  bool _handleClosed = false;
  // read() was asked for Uint8Arrays rather than byte strings.
  bool _readBytes = false;

 private:
  static void construct(Task* task,
                        const v8::FunctionCallbackInfo<v8::Value>& info);
  static void bind(Socket* socket,
                   const v8::FunctionCallbackInfo<v8::Value>& info);
  static void connect(Socket* socket,
                      const v8::FunctionCallbackInfo<v8::Value>& info);
  static void listen(Socket* socket,
                     const v8::FunctionCallbackInfo<v8::Value>& info);
  static void accept(Socket* socket,
                     const v8::FunctionCallbackInfo<v8::Value>& info);
  static void startTls(Socket* socket,
                       const v8::FunctionCallbackInfo<v8::Value>& info);
  static void stopTls(Socket* socket,
                      const v8::FunctionCallbackInfo<v8::Value>& info);
  static void shutdown(Socket* socket,
                       const v8::FunctionCallbackInfo<v8::Value>& info);
  static void close(Socket* socket,
                    const v8::FunctionCallbackInfo<v8::Value>& info);
  static void read(Socket* socket,
                   const v8::FunctionCallbackInfo<v8::Value>& info);
  static void onError(Socket* socket,
                      const v8::FunctionCallbackInfo<v8::Value>& info);
  static void write(Socket* socket,
                    const v8::FunctionCallbackInfo<v8::Value>& info);
  static void peerName(Socket* socket,
                       const v8::FunctionCallbackInfo<v8::Value>& info);
  static void peerPort(Socket* socket,
                       const v8::FunctionCallbackInfo<v8::Value>& info);
  static void peerCertificate(Socket* socket,
                              const v8::FunctionCallbackInfo<v8::Value>& info);
  static void isConnected(Socket* socket,
                          const v8::FunctionCallbackInfo<v8::Value>& info);

  void resolve(const v8::FunctionCallbackInfo<v8::Value>& info, Resolve what);
  void onResolved(Resolve what, promiseid_t id, int status,
                  const struct addrinfo* result);

  static void onConnected(uv_connect_t* request, int status);
  static void onConnection(uv_stream_t* server, int status);
  static void onShutdown(uv_shutdown_t* request, int status);
  static void onWritten(uv_write_t* request, int status);
  static void onAllocate(uv_handle_t* handle, size_t suggested,
                         uv_buf_t* buffer);
  static void onReceived(uv_stream_t* stream, ssize_t count,
                         const uv_buf_t* buffer);
  static void onClosed(uv_handle_t* handle);

  // Received plain bytes: to the data callback as a byte string.
  void deliver(const char* data, size_t length);
  // The same for bytes in a malloc block of capacity bytes, which the
  // string of a large chunk takes over (handing it back through release);
  // true when it did.
  bool deliverBlock(char* data, size_t length, size_t capacity,
                    ByteResource::Release release);
  void deliverString(v8::MaybeLocal<v8::String> string);
  void deliverValue(v8::Local<v8::Value> value);

  // Native holds for operations in flight: an operation that started keeps
  // the socket (and its script object) alive until its callback ran.
  void hold();
  void drop();
  // Deletes the socket once nothing can reach it any more: the handle has
  // closed, the script object is gone and no operation is in flight.
  void destroyIfUnused();
};
