// HttpServer: the native HTTP/1.1 server of trusted scripts (the script
// object `HttpServer`), its options, the listener, and the http layer's
// part of a task.
//
// The listener is a socket of our own on a poll handle; each accepted
// connection is an HttpConnection (see HttpConnection.h), owned by the
// server's list until its handles have closed. The server holds itself
// (one native hold) while it listens or has connections, so a server the
// script no longer references goes on serving until close().
#pragma once

#include <sys/socket.h>
#include <uv.h>
#include <v8.h>

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/HttpParser.h"
#include "runtime/ScriptWrapped.h"
#include "runtime/Task.h"

class HttpBody;
class HttpConnection;
class TlsContext;

struct HttpServerOptions {
  HttpHeadLimits head;
  uint64_t maxBodySize = 1 << 20;
  // Milliseconds: a head from its first byte, the gap between body bytes
  // the handler waits for, an idle connection between requests, and a
  // client that takes nothing of an answer.
  uint32_t headTimeout = 10000;
  uint32_t bodyTimeout = 10000;
  uint32_t keepAliveTimeout = 5000;
  uint32_t sendTimeout = 30000;
  // Milliseconds a handler may take to answer, or a streamed answer to
  // give its next piece: then 504 (or, once the answer has begun, the
  // connection closes).
  uint32_t answerTimeout = 60000;
  uint32_t maxConnections = 1000;
  // The fields a handler's answer may have, and their bytes.
  size_t maxAnswerFields = 100;
  size_t maxAnswerHeadSize = 65536;
  bool compress = true;
  // Request headers as a list of [name, value] pairs instead of an object.
  bool headerPairs = false;
  // Peers whose connections start with a PROXY header (text forms; an
  // IPv4 peer also matches as its IPv4-mapped IPv6 form).
  std::vector<std::string> proxyAddresses;
  // The Allow header of the answer to OPTIONS *.
  std::string allow = "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS";
  // WebSocket: the largest message (after inflating), and whether
  // permessage-deflate is agreed to when a client offers it.
  uint64_t maxMessageSize = 1 << 20;
  bool webSocketDeflate = true;
  // Milliseconds a WebSocket may send nothing: half-way it is pinged, at
  // the end closed.
  uint32_t webSocketIdleTimeout = 300000;
};

class HttpServer : public ScriptWrapped<HttpServer> {
 public:
  static constexpr const void* kTag = nullptr;

  // Adds the constructor `HttpServer` with its static `file`.
  static void install(v8::Isolate* isolate,
                      v8::Local<v8::ObjectTemplate> global);

  explicit HttpServer(Task* task);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void onCollected();
  void onTaskEnd();

  const HttpServerOptions& options() const { return _options; }
  bool draining() const { return _draining; }
  // The TLS configuration for new connections, or null for plain TCP.
  TlsContext* tlsContext() const { return _tls; }

  // Hands an error of a handler or of its answer to onError, or reports it
  // as an uncaught exception when there is none.
  void reportError(v8::Local<v8::Value> error);
  v8::Local<v8::Function> onRequest() const;
  v8::Local<v8::Function> onAccess() const;
  bool hasAccessCallback() const { return !_onAccess.IsEmpty(); }

  // A connection's handles have closed: it leaves the list.
  void connectionGone(HttpConnection* connection);
  size_t connectionCount() const { return _connectionCount; }

  // Bytes read from clients and taken by the kernel for them, over all
  // connections (on the wire: TLS records, PROXY headers and all).
  void countReceived(size_t bytes) { _bytesReceived += bytes; }
  void countSent(size_t bytes) { _bytesSent += bytes; }

 private:
  static void construct(Task* task,
                        const v8::FunctionCallbackInfo<v8::Value>& info);
  static void listen(HttpServer* self,
                     const v8::FunctionCallbackInfo<v8::Value>& info);
  static void close(HttpServer* self,
                    const v8::FunctionCallbackInfo<v8::Value>& info);
  static void setTlsContext(HttpServer* self,
                            const v8::FunctionCallbackInfo<v8::Value>& info);
  static void port(HttpServer* self,
                   const v8::FunctionCallbackInfo<v8::Value>& info);
  static void connections(HttpServer* self,
                          const v8::FunctionCallbackInfo<v8::Value>& info);
  static void bytesReceived(HttpServer* self,
                            const v8::FunctionCallbackInfo<v8::Value>& info);
  static void bytesSent(HttpServer* self,
                        const v8::FunctionCallbackInfo<v8::Value>& info);

  // Reads the options object; false with an exception pending.
  bool configure(v8::Local<v8::Context> context, v8::Local<v8::Value> value);
  bool takeTlsContext(v8::Local<v8::Value> value);
  void onResolved(promiseid_t id, int status, const struct addrinfo* list);
  int startListening(const struct sockaddr* address);
  static void onAcceptable(uv_poll_t* handle, int status, int events);
  static void onListenClosed(uv_handle_t* handle);
  void acceptOne(int fd, const struct sockaddr_storage& peer);
  bool fromBalancer(const std::string& peer) const;
  void stopListening();
  // Resolves close()'s promise once nothing is left: from the loop, or
  // from close() itself.
  enum class Settle { kFromLoop, kInScript };
  void finishClose(Settle settle = Settle::kFromLoop);
  // The one hold the server keeps on itself while it listens or has
  // connections.
  void updateHold();
  void destroyIfUnused();

  HttpServerOptions _options;
  v8::Global<v8::Function> _onRequest;
  v8::Global<v8::Function> _onError;
  v8::Global<v8::Function> _onAccess;
  v8::Global<v8::Object> _tlsObject;
  TlsContext* _tls = nullptr;

  uv_poll_t _listenPoll;
  int _listenFd = -1;
  bool _listenOpen = false;     // the poll handle is initialised, not closed
  bool _listenClosing = false;  // uv_close called, callback pending
  bool _resolving = false;
  uint16_t _port = 0;
  bool _held = false;
  bool _draining = false;
  promiseid_t _closePromise = -1;

  HttpConnection* _first = nullptr;
  size_t _connectionCount = 0;
  uint64_t _bytesReceived = 0;
  uint64_t _bytesSent = 0;
};

// An address as text (an IPv4-mapped IPv6 one as ::ffff:a.b.c.d) and its
// port.
std::string addressText(const struct sockaddr_storage& address, uint16_t* port);

// One answer as the access callback sees it.
struct AccessEntry {
  std::string method;
  std::string target;
  int status = 0;
  uint64_t bytes = 0;     // taken by the kernel, head and body
  bool complete = false;  // all of it was taken
  std::string remoteAddress;
  uint16_t remotePort = 0;
  uint64_t milliseconds = 0;  // from the head to the last byte taken
};

// The http layer's part of a task: the live connections by id (promise
// reactions and body reads find their connection through it, so a reaction
// that comes after its connection is gone finds nothing), and the strings
// every request object uses.
class HttpPart : public TaskPart {
 public:
  enum Key {
    kMethod,
    kTarget,
    kVersion,
    kHeaders,
    kRemoteAddress,
    kRemotePort,
    kBody,
    kSecure,
    kUpgrade,
    kStatus,
    kValue,
    kDone,
    kWebSocket,
    kCode,
    kNext,
    kLength,
    kHttp10,
    kHttp11,
    kBytes,
    kComplete,
    kMilliseconds,
    kKeyCount
  };

  explicit HttpPart(Task* task);
  ~HttpPart() override;

  // An id no other connection of this task has had.
  uint32_t add(HttpConnection* connection);
  void remove(uint32_t id) { _connections.erase(id); }
  HttpConnection* find(uint32_t id) const {
    auto found = _connections.find(id);
    return found == _connections.end() ? nullptr : found->second;
  }

  v8::Local<v8::String> key(Key key);
  // The internalized string of a common header name (given in lower
  // case), or empty for others.
  v8::Local<v8::String> headerName(const char* lower, size_t length);
  // The internalized string of a common method, or empty.
  v8::Local<v8::String> method(const char* name, size_t length);

  // Runs work on a later turn of the loop, inside a callback scope: what
  // happens deep in the write path or while a connection ends (accounting,
  // a body's last read, a WebSocket's close) must not run script there.
  // Work that is never run (the task ends first) is dropped.
  void later(std::function<void()> work);
  // Calls callback with the entry on a later turn.
  void queueAccess(v8::Local<v8::Function> callback, AccessEntry&& entry);

 private:
  static void onLaterTurn(uv_idle_t* handle);

  std::vector<std::function<void()>> _later;
  // Allocated apart: the part may go before the handle's close callback.
  uv_idle_t* _laterTurn = nullptr;

  std::unordered_map<uint32_t, HttpConnection*> _connections;
  uint32_t _next = 1;
  v8::Global<v8::String> _keys[kKeyCount];
  std::vector<v8::Global<v8::String>> _headerNames;
  std::vector<v8::Global<v8::String>> _methods;
};
