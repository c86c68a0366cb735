// Socket: a TCP endpoint (client or server) for trusted scripts.
//
// Handle states: initialised (constructor) -> bound -> listening, or
// initialised -> connecting -> connected, or connected from the start
// (accept). Any of them -> closing (close, end of stream, collection) ->
// closed (onClosed: openSockets -1, _handleClosed set).
//
// Every wait answers through the task's promise table: libuv requests carry
// a promise id, never an engine handle. A name resolution (runtime's
// Resolver) keeps the socket, held, and the id; connect and shutdown
// requests keep the id in data; a WriteRequest (SocketWrite.cpp) is one
// allocation of the request and its bytes, or holds a reference to the
// ByteResource of the string it writes. Each request is freed by its own
// completion. A large received chunk's read block is handed to its
// string's ByteResource and comes back when that is released.
//
// Who frees the Socket: it lives while any of these holds: the script object
// is reachable, an operation is in flight (a native hold through _refCount,
// which keeps the script object strong), or the handle has not finished
// closing. Collection closes the handle; whichever of onClosed, onCollected
// and the last completion comes last deletes it (destroyIfUnused). libuv
// completes a stream's connect, write and shutdown requests before its
// close callback, so no callback ever meets a freed Socket.
#include "net/Socket.h"
#include "base/Errors.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/BlockPool.h"
#include "base/Strings.h"
#include "runtime/CallbackScope.h"
#include "runtime/Resolver.h"
#include "runtime/Statistics.h"
#include "tls/Tls.h"

// uv_strerror_r, unlike uv_strerror, does not allocate for codes it does
// not know.
std::string Socket::uvMessage(const char* prefix, int code) {
  char message[256];
  uv_strerror_r(code, message, sizeof(message));
  std::string text(prefix);
  text += message;
  return text;
}

namespace {

// Four times what libuv suggests: a busy connection then takes a quarter
// of the system calls and callbacks.
constexpr size_t kReadBlockSize = 262144;
FixedBlocks<8> readBlocks(kReadBlockSize);

// The release function of a block given to a byte string: it comes back
// when the string is gone.
void giveReadBlock(char* block, size_t) { readBlocks.give(block); }

// A failed libuv call: an Error of its text, with libuv's name of the code
// as `code`.
v8::Local<v8::Value> uvError(v8::Isolate* isolate, const char* prefix,
                             int code) {
  return newUvError(isolate, Socket::uvMessage(prefix, code), code);
}

// A service in the resolver's numeric form (decimal digits, with the blanks
// and sign strtoul takes) whose value is no port number.
bool numericPortOutOfRange(const char* port) {
  char* end = nullptr;
  errno = 0;
  unsigned long value = strtoul(port, &end, 10);
  if (end == port || *end != '\0') return false;
  return errno == ERANGE || value > 65535;
}

uv_handle_t* handleOf(uv_tcp_t* handle) {
  return reinterpret_cast<uv_handle_t*>(handle);
}

}  // namespace

void Socket::rejectWithError(promiseid_t id, const char* prefix, int code) {
  _task->rejectPromise(id, uvError(_task->isolate(), prefix, code));
}

void Socket::install(v8::Isolate* isolate,
                     v8::Local<v8::ObjectTemplate> global) {
  installFunction(isolate, global, "Socket", taskFunction<construct>);
}

Socket::Socket(Task* task) : ScriptWrapped<Socket>(task) {
  static const ScriptMethod kMethods[] = {
      {"bind", method<bind>},         {"connect", method<connect>},
      {"listen", method<listen>},     {"accept", method<accept>},
      {"startTls", method<startTls>}, {"stopTls", method<stopTls>},
      {"shutdown", method<shutdown>}, {"close", method<close>},
      {"read", method<read>},         {"onError", method<onError>},
      {"write", method<write>},
  };
  static const ScriptProperty kProperties[] = {
      {"peerName", method<peerName>},
      {"peerPort", method<peerPort>},
      {"peerCertificate", method<peerCertificate>},
      {"isConnected", method<isConnected>},
  };
  Statistics::add(Counter::kSockets, 1);
  wrap(kMethods, kProperties);
  uv_tcp_init(task->loop(), &_socket);
  Statistics::add(Counter::kOpenSockets, 1);
  _socket.data = this;
}

Socket::~Socket() {
  delete _tls;
  Statistics::add(Counter::kSockets, -1);
  _onError.Reset();
  _onRead.Reset();
  _onConnect.Reset();
}

void Socket::onCollected() {
  if (_handleClosed) {
    destroyIfUnused();
  } else {
    closeHandle();
  }
}

void Socket::onTaskEnd() { onCollected(); }

void Socket::hold() { retain(); }

// At zero holds a socket whose script object is gone goes through
// onCollected again, which deletes it once its handle has closed.
void Socket::drop() { release(); }

void Socket::destroyIfUnused() {
  if (_handleClosed && _object.IsEmpty() && _refCount == 0) delete this;
}

void Socket::keepCallback(v8::Global<v8::Value>* slot,
                          v8::Local<v8::Value> callback) {
  if (_handleClosed) return;
  slot->Reset(_task->isolate(), callback);
}

void Socket::callBack(const v8::Global<v8::Value>& callback, int argc,
                      v8::Local<v8::Value>* argv) {
  v8::Isolate* isolate = _task->isolate();
  v8::Local<v8::Value> function = callback.Get(isolate);
  if (!function->IsFunction()) {
    throwError(isolate, "Socket callback is not a function",
               ErrorKind::kTypeError);
    return;
  }
  function.As<v8::Function>()
      ->Call(_task->context(), function, argc, argv)
      .IsEmpty();
}

void Socket::reportError(const char* text) {
  v8::Isolate* isolate = _task->isolate();
  v8::HandleScope handleScope(isolate);
  v8::Local<v8::Value> error = newError(isolate, text);
  if (!_onError.IsEmpty()) {
    callBack(_onError, 1, &error);
  } else {
    isolate->ThrowException(error);
  }
}

void Socket::construct(Task* task,
                       const v8::FunctionCallbackInfo<v8::Value>& info) {
  Socket* socket = new Socket(task);
  info.GetReturnValue().Set(socket->_object.Get(info.GetIsolate()));
  socket->release();
}

// ---- bind and connect: resolution first -----------------------------------

void Socket::bind(Socket* socket,
                  const v8::FunctionCallbackInfo<v8::Value>& info) {
  socket->resolve(info, Resolve::kBind);
}

void Socket::connect(Socket* socket,
                     const v8::FunctionCallbackInfo<v8::Value>& info) {
  socket->resolve(info, Resolve::kConnect);
}

void Socket::resolve(const v8::FunctionCallbackInfo<v8::Value>& info,
                     Resolve what) {
  v8::Isolate* isolate = info.GetIsolate();
  std::string host;
  std::string port;
  if (!toUtf8(isolate, info[0], &host) || !toUtf8(isolate, info[1], &port)) {
    return;
  }
  if (what == Resolve::kConnect) {
    _direction = kOutgoing;
    _hostname = host;
  }
  promiseid_t id = _task->newPromise();
  info.GetReturnValue().Set(_task->getPromise(id));

  // The resolver takes C strings: a NUL inside would silently name another
  // host or service. It also cuts numeric ports to 16 bits, so that 70000
  // would quietly mean 4464.
  int error = 0;
  if (host.find('\0') != std::string::npos ||
      port.find('\0') != std::string::npos) {
    error = UV_EINVAL;
  } else if (numericPortOutOfRange(port.c_str())) {
    error = UV_EAI_SERVICE;
  }
  // Names and addresses of either family (see preferIpv4). The resolution
  // holds the socket until its answer has been used.
  if (error == 0) {
    error = resolveName(_task->loop(), host.c_str(), port.c_str(),
                        [this, what, id](int status, const addrinfo* list) {
                          onResolved(what, id, status, list);
                        });
  }
  if (error != 0) {
    rejectWithError(id, "uv_getaddrinfo: ", error);
    return;
  }
  hold();
}

void Socket::onResolved(Resolve what, promiseid_t id, int status,
                        const struct addrinfo* result) {
  v8::Isolate* isolate = _task->isolate();
  CallbackScope scope(_task, CallbackScope::kCallerCatches);
  // A handle closed while the name was being resolved is not reopened: libuv
  // would make it a new socket that nothing ever closes.
  bool closing = uv_is_closing(handleOf(&_socket)) != 0;
  if (status < 0) {
    rejectWithError(id, "uv_getaddrinfo: ", status);
  } else if (what == Resolve::kBind) {
    int error =
        closing ? UV_EINVAL : uv_tcp_bind(&_socket, preferIpv4(result), 0);
    if (error != 0) {
      rejectWithError(id, "uv_tcp_bind: ", error);
    } else {
      _task->resolvePromise(id, v8::Undefined(isolate));
    }
  } else {
    uv_connect_t* connect = new uv_connect_t;
    connect->data = promiseData(id);
    int error = closing ? UV_EINVAL
                        : uv_tcp_connect(connect, &_socket, preferIpv4(result),
                                         onConnected);
    if (error != 0) {
      delete connect;
      rejectWithError(id, "uv_tcp_connect: ", error);
    } else {
      hold();
    }
  }
  drop();
}

void Socket::onConnected(uv_connect_t* request, int status) {
  Socket* socket = static_cast<Socket*>(request->handle->data);
  promiseid_t id = promiseOf(request->data);
  delete request;
  if (id != -1) {
    Task* task = socket->_task;
    CallbackScope scope(task, CallbackScope::kCallerCatches);
    if (status < 0) {
      socket->rejectWithError(id, "uv_tcp_connect: ", status);
    } else {
      socket->_connected = true;
      task->resolvePromise(id, v8::Integer::New(task->isolate(), 0));
    }
  }
  socket->drop();
}

// ---- server side -----------------------------------------------------------

void Socket::listen(Socket* socket,
                    const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  int32_t backlog = 0;
  if (!info[0]->Int32Value(isolate->GetCurrentContext()).To(&backlog)) return;
  if (!socket->_onConnect.IsEmpty()) {
    throwError(isolate, "listen: Already listening.");
    return;
  }
  socket->keepCallback(&socket->_onConnect, info[1]);
  int error = uv_is_closing(handleOf(&socket->_socket))
                  ? UV_EINVAL
                  : uv_listen(socket->stream(), backlog, onConnection);
  if (error != 0) {
    isolate->ThrowException(uvError(isolate, "uv_listen: ", error));
    return;
  }
  info.GetReturnValue().Set(error);
}

void Socket::onConnection(uv_stream_t* server, int status) {
  Socket* socket = static_cast<Socket*>(server->data);
  CallbackScope scope(socket->_task);
  if (!socket->_onConnect.IsEmpty()) {
    socket->callBack(socket->_onConnect, 0, nullptr);
  }
}

void Socket::accept(Socket* socket,
                    const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  Task* task = socket->_task;
  Socket* client = new Socket(task);
  if (client->_object.IsEmpty()) {
    // Out of stack: the engine's exception goes to the caller.
    client->release();
    return;
  }
  client->_direction = kIncoming;
  promiseid_t id = task->newPromise();
  info.GetReturnValue().Set(task->getPromise(id));
  int error = uv_accept(socket->stream(), client->stream());
  if (error != 0) {
    client->rejectWithError(id, "uv_accept: ", error);
  } else {
    client->_connected = true;
    task->resolvePromise(id, client->_object.Get(isolate));
  }
  // From here only script references keep the new socket; after a failure
  // there are none, and it is collected like any abandoned socket.
  client->release();
}

// ---- shutdown and close ----------------------------------------------------

void Socket::shutdown(Socket* socket,
                      const v8::FunctionCallbackInfo<v8::Value>& info) {
  promiseid_t id = socket->_task->newPromise();
  info.GetReturnValue().Set(socket->_task->getPromise(id));
  if (socket->_tls != nullptr) {
    socket->shutdownTls(id);
  } else {
    socket->startShutdown(id);
  }
}

void Socket::startShutdown(promiseid_t id) {
  uv_shutdown_t* request = new uv_shutdown_t;
  request->data = promiseData(id);
  int error = uv_shutdown(request, stream(), onShutdown);
  if (error != 0) {
    delete request;
    if (id != -1) rejectWithError(id, "uv_shutdown: ", error);
    return;
  }
  hold();
}

void Socket::onShutdown(uv_shutdown_t* request, int status) {
  Socket* socket = static_cast<Socket*>(request->handle->data);
  promiseid_t id = promiseOf(request->data);
  delete request;
  Task* task = socket->_task;
  if (id != -1) {
    CallbackScope scope(task, CallbackScope::kCallerCatches);
    if (status < 0) {
      socket->rejectWithError(id, "uv_shutdown: ", status);
    } else {
      task->resolvePromise(id, v8::Undefined(task->isolate()));
    }
  }
  socket->drop();
}

void Socket::close(Socket* socket,
                   const v8::FunctionCallbackInfo<v8::Value>& info) {
  if (socket->_closePromise != -1) return;
  Task* task = socket->_task;
  promiseid_t id = task->newPromise();
  info.GetReturnValue().Set(task->getPromise(id));
  if (socket->_handleClosed) {
    // The close completion has run already (the peer closed, or an earlier
    // close finished); nothing would settle this promise later.
    socket->_connected = false;
    task->resolvePromise(id, v8::Integer::New(info.GetIsolate(), 0));
    return;
  }
  socket->_closePromise = id;
  socket->closeHandle();
}

void Socket::closeHandle() {
  if (uv_is_closing(handleOf(&_socket))) return;
  _onRead.Reset();
  drainTlsOutput();
  uv_close(handleOf(&_socket), onClosed);
  failTlsHandshake("connection closed before the TLS handshake completed");
}

void Socket::onClosed(uv_handle_t* handle) {
  Socket* socket = static_cast<Socket*>(handle->data);
  Statistics::add(Counter::kOpenSockets, -1);
  socket->_handleClosed = true;
  // Nothing is delivered any more. The callbacks are persistent roots: one
  // that refers to its own socket would keep the socket alive for ever. For
  // the same reason none is stored from now on (see keepCallback).
  socket->_onConnect.Reset();
  socket->_onRead.Reset();
  socket->_onError.Reset();
  promiseid_t id = socket->_closePromise;
  Task* task = socket->_task;
  if (id != -1 && task->hasContext()) {
    socket->_closePromise = -1;
    socket->_connected = false;
    // The settlement runs script, which may drop and collect the socket.
    Pin<Socket> pin(socket);
    CallbackScope scope(task, CallbackScope::kCallerCatches);
    task->resolvePromise(id, v8::Integer::New(task->isolate(), 0));
    return;
  }
  socket->destroyIfUnused();
}

// ---- reading ---------------------------------------------------------------

void Socket::read(Socket* socket,
                  const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  socket->keepCallback(&socket->_onRead, info[0]);
  // read(callback, {bytes: true}): the data arrives as Uint8Arrays.
  if (info[1]->IsObject()) {
    v8::Local<v8::Value> bytes;
    if (!info[1]
             .As<v8::Object>()
             ->Get(isolate->GetCurrentContext(), newKey(isolate, "bytes"))
             .ToLocal(&bytes)) {
      return;
    }
    socket->_readBytes = bytes->BooleanValue(isolate);
  }
  int error = uv_read_start(socket->stream(), onAllocate, onReceived);
  Task* task = socket->_task;
  promiseid_t id = task->newPromise();
  info.GetReturnValue().Set(task->getPromise(id));
  if (error != 0) {
    socket->rejectWithError(id, "uv_read_start: ", error);
  } else {
    task->resolvePromise(id, v8::Undefined(isolate));
  }
}

void Socket::onAllocate(uv_handle_t*, size_t, uv_buf_t* buffer) {
  buffer->base = readBlocks.take();
  buffer->len = buffer->base != nullptr ? kReadBlockSize : 0;
}

void Socket::onReceived(uv_stream_t* stream, ssize_t count,
                        const uv_buf_t* buffer) {
  Socket* socket = static_cast<Socket*>(stream->data);
  if (count != 0) {
    Task* task = socket->_task;
    v8::Isolate* isolate = task->isolate();
    CallbackScope scope(task);
    if (count < 0) {
      socket->_connected = false;
      if (!socket->_onRead.IsEmpty()) {
        v8::Local<v8::Value> end = v8::Undefined(isolate);
        socket->callBack(socket->_onRead, 1, &end);
      }
      socket->closeHandle();
    } else if (socket->_tls != nullptr) {
      socket->receiveTls(buffer->base, static_cast<size_t>(count));
    } else if (socket->deliverBlock(buffer->base, static_cast<size_t>(count),
                                    buffer->len, giveReadBlock)) {
      return;
    }
  }
  giveReadBlock(buffer->base, buffer->len);
}

void Socket::deliver(const char* data, size_t length) {
  if (_onRead.IsEmpty()) return;
  if (_readBytes) {
    deliverValue(newUint8ArrayCopy(_task->isolate(), data, length));
    return;
  }
  deliverString(newByteString(_task->isolate(), data, length));
}

bool Socket::deliverBlock(char* data, size_t length, size_t capacity,
                          ByteResource::Release release) {
  // A string that took a block little of which is used would keep the rest
  // from use for as long as it lives.
  if (_onRead.IsEmpty() || length < ByteResource::kMinimumLength ||
      length < capacity / 2) {
    deliver(data, length);
    return false;
  }
  if (_readBytes) {
    // The block becomes the array's memory and goes back to malloc with
    // it: the engine may free a buffer on a thread of its own, where the
    // block cache cannot be touched.
    deliverValue(newUint8ArrayOver(_task->isolate(), data, length));
    return true;
  }
  // Echoing such a string back copies nothing either (see write).
  deliverString(ByteResource::newString(_task->isolate(), data, length,
                                        capacity, release));
  return true;
}

void Socket::deliverString(v8::MaybeLocal<v8::String> string) {
  v8::Local<v8::Value> argument;
  if (!string.ToLocal(&argument)) return;
  callBack(_onRead, 1, &argument);
}

void Socket::deliverValue(v8::Local<v8::Value> value) {
  if (value.IsEmpty()) return;
  callBack(_onRead, 1, &value);
}

void Socket::onError(Socket* socket,
                     const v8::FunctionCallbackInfo<v8::Value>& info) {
  socket->keepCallback(&socket->_onError, info[0]);
}

// ---- properties ------------------------------------------------------------

namespace {

// The peer's address of a connected socket; false when it has none.
bool peerAddress(uv_tcp_t* handle, struct sockaddr_storage* address,
                 int* length) {
  *length = static_cast<int>(sizeof(*address));
  return uv_tcp_getpeername(handle, reinterpret_cast<struct sockaddr*>(address),
                            length) == 0;
}

}  // namespace

void Socket::peerName(Socket* socket,
                      const v8::FunctionCallbackInfo<v8::Value>& info) {
  struct sockaddr_storage address;
  int length;
  if (!peerAddress(&socket->_socket, &address, &length)) return;
  char text[1024];
  int error =
      length > static_cast<int>(sizeof(struct sockaddr_in))
          ? uv_ip6_name(reinterpret_cast<struct sockaddr_in6*>(&address), text,
                        sizeof(text))
          : uv_ip4_name(reinterpret_cast<struct sockaddr_in*>(&address), text,
                        sizeof(text));
  if (error != 0) return;
  info.GetReturnValue().Set(newUtf8String(info.GetIsolate(), text));
}

void Socket::peerPort(Socket* socket,
                      const v8::FunctionCallbackInfo<v8::Value>& info) {
  struct sockaddr_storage address;
  int length;
  if (!peerAddress(&socket->_socket, &address, &length)) return;
  // sin_port and sin6_port sit at the same place, in network order.
  uint16_t port =
      ntohs(reinterpret_cast<struct sockaddr_in*>(&address)->sin_port);
  info.GetReturnValue().Set(port);
}

void Socket::isConnected(Socket* socket,
                         const v8::FunctionCallbackInfo<v8::Value>& info) {
  info.GetReturnValue().Set(socket->_connected);
}
