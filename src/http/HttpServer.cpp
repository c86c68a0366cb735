// HttpServer: options, the listener and the list of connections.
//
// States of the listener: none -> resolving (listen() called; the name is
// being resolved, the server held) -> listening (a socket of our own on a
// poll handle) -> closing (uv_close called) -> closed (onListenClosed
// closes the socket). close() stops listening at once, closes idle
// connections, lets busy ones finish their answer (sent with Connection:
// close) and resolves once the last has gone.
#include "http/HttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/Errors.h"
#include "base/Strings.h"
#include "http/HttpBody.h"
#include "http/HttpConnection.h"
#include "http/HttpFile.h"
#include "net/TlsContextWrapper.h"
#include "runtime/CallbackScope.h"
#include "runtime/Resolver.h"
#include "runtime/ScriptExceptionScope.h"

namespace {

// Connections taken per readiness of the listener, so a flood of them does
// not hold the loop.
constexpr int kAcceptsPerTurn = 64;
// The length of the queue of finished handshakes asked of the kernel in ::listen(). Linux cuts it
// down to net.core.somaxconn when that is smaller.
constexpr int kBacklog = 511;

// The whole answer is ready made, so refusing a client costs a single send(). The Content-Length
// of 24 counts the 23 characters of "503 Service Unavailable" and the newline; a change to that
// text must change the number too.
const char kBusy[] =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nContent-Length: 24\r\nRetry-After: 1\r\nConnection: "
    "close\r\n\r\n503 Service Unavailable\n";

// A descriptor kept in reserve: when the process runs out of them, it is
// given up for a moment to accept a connection and close it at once, so
// the listener does not stay ready (and the loop spin) with nobody taken.
int spareDescriptor = -1;

// Does nothing while a descriptor is held, so the constructor can call it for each server. If
// open() fails the value stays -1, and onAcceptable then leaves its spare descriptor path alone
// until a later call succeeds.
void reserveDescriptor() {
  if (spareDescriptor < 0)
    spareDescriptor = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// Reads an optional whole number option within [low, high]; false with a
// TypeError pending when it is there but not such a number.
bool readCount(v8::Local<v8::Context> context, v8::Local<v8::Object> options,
               const char* name, double low, double high, uint64_t* out) {
  v8::Isolate* isolate = context->GetIsolate();
  v8::Local<v8::Value> value;
  if (!options->Get(context, newKey(isolate, name)).ToLocal(&value))
    return false;
  // An absent option leaves *out as it was, so the default already stored there stands.
  if (value->IsUndefined()) return true;
  // Strings are not converted: "10" becomes -1 here and is refused by the type test below. A
  // fraction is caught by the round trip through an integer: 2.5 is cut to 2, which differs from
  // 2.5, while 30 comes back as 30.
  double number = value->IsNumber() ? value.As<v8::Number>()->Value() : -1;
  if (!value->IsNumber() ||
      number != static_cast<double>(static_cast<int64_t>(number)) ||
      number < low || number > high) {
    throwError(isolate,
               std::string("HttpServer: the option ") + name +
                   " must be a whole number from " +
                   std::to_string(static_cast<int64_t>(low)) + " to " +
                   std::to_string(static_cast<int64_t>(high)),
               ErrorKind::kTypeError);
    return false;
  }
  *out = static_cast<uint64_t>(number);
  return true;
}

// Puts the 64-bit reader in front of a field of another type. The value starts as the field's
// present one, so an absent option writes the same number back. The caller's upper limit must fit
// T, because the final cast does not check it.
template <class T>
bool readOption(v8::Local<v8::Context> context, v8::Local<v8::Object> options,
                const char* name, double low, double high, T* out) {
  uint64_t value = static_cast<uint64_t>(*out);
  if (!readCount(context, options, name, low, high, &value)) return false;
  *out = static_cast<T>(value);
  return true;
}

// Takes a value by script truthiness, so 0 and "" switch the flag off while the string "false"
// switches it on. The result is false just when reading the property threw, and that exception is
// left pending.
bool readFlag(v8::Local<v8::Context> context, v8::Local<v8::Object> options,
              const char* name, bool* out) {
  v8::Local<v8::Value> value;
  if (!options->Get(context, newKey(context->GetIsolate(), name))
           .ToLocal(&value)) {
    return false;
  }
  if (!value->IsUndefined()) *out = value->BooleanValue(context->GetIsolate());
  return true;
}

// A callback option: a function, or absent.
bool readFunction(v8::Local<v8::Context> context, v8::Local<v8::Object> options,
                  const char* name, v8::Global<v8::Function>* out) {
  v8::Isolate* isolate = context->GetIsolate();
  v8::Local<v8::Value> value;
  if (!options->Get(context, newKey(isolate, name)).ToLocal(&value))
    return false;
  // Null counts as absent here, unlike in the number options, where it is refused. The handle
  // stays empty, which reportError() and listen() later test with IsEmpty().
  if (value->IsUndefined() || value->IsNull()) return true;
  if (!value->IsFunction()) {
    throwError(
        isolate,
        std::string("HttpServer: the option ") + name + " must be a function",
        ErrorKind::kTypeError);
    return false;
  }
  out->Reset(isolate, value.As<v8::Function>());
  return true;
}

}  // namespace

// Gives the numeric form of an address and its port in host byte order. The buffer has the size of
// the longest IPv6 text, which also holds any IPv4 one. Another address family yields an empty
// string and port 0.
std::string addressText(const struct sockaddr_storage& address,
                        uint16_t* port) {
  char text[INET6_ADDRSTRLEN] = "";
  *port = 0;
  if (address.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(&address);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    *port = ntohs(in->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(&address);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    *port = ntohs(in6->sin6_port);
  }
  return text;
}

// ---- the script object ------------------------------------------------------

void HttpServer::install(v8::Isolate* isolate,
                         v8::Local<v8::ObjectTemplate> global) {
  v8::Local<v8::FunctionTemplate> constructor =
      v8::FunctionTemplate::New(isolate, taskFunction<construct>);
  // Setting this on the constructor's template, not on its instances, makes it HttpServer.file(),
  // callable without a server.
  constructor->Set(
      newKey(isolate, "file"),
      v8::FunctionTemplate::New(isolate, taskFunction<HttpFile::serve>));
  global->Set(newKey(isolate, "HttpServer"), constructor);
}

// The tables are static, so they are built once and shared by all servers. Wrapping can leave
// _object empty, and construct() tests for that before it goes on.
HttpServer::HttpServer(Task* task) : ScriptWrapped<HttpServer>(task) {
  static const ScriptMethod kMethods[] = {
      {"listen", method<listen>},
      {"close", method<close>},
      {"setTlsContext", method<setTlsContext>},
  };
  static const ScriptProperty kProperties[] = {
      {"port", method<port>},
      {"connections", method<connections>},
      {"bytesReceived", method<bytesReceived>},
      {"bytesSent", method<bytesSent>},
  };
  wrap(kMethods, kProperties);
  reserveDescriptor();
}

HttpServer::~HttpServer() {
  _onRequest.Reset();
  _onError.Reset();
  _onAccess.Reset();
  _tlsObject.Reset();
}

// Each way out calls release() once, giving up the reference construct() works under. On success
// the script object is handed out first; from then on that object, and the hold taken by
// updateHold() while the server is busy, keep the server alive.
void HttpServer::construct(Task* task,
                           const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  HttpServer* server = new HttpServer(task);
  if (server->_object.IsEmpty()) {
    server->release();
    return;
  }
  if (!server->configure(isolate->GetCurrentContext(), info[0])) {
    server->release();
    return;
  }
  info.GetReturnValue().Set(server->_object.Get(isolate));
  server->release();
}

// Reads the constructor's argument: a bare function is short for { onRequest: function }, with the
// defaults for the rest. On false an exception is pending and some options may already be stored,
// which does no harm because construct() then gives the server up.
bool HttpServer::configure(v8::Local<v8::Context> context,
                           v8::Local<v8::Value> value) {
  v8::Isolate* isolate = context->GetIsolate();
  if (value->IsFunction()) {
    _onRequest.Reset(isolate, value.As<v8::Function>());
    return true;
  }
  if (!value->IsObject()) {
    throwError(isolate,
               "HttpServer: give a handler function or an options object",
               ErrorKind::kTypeError);
    return false;
  }
  v8::Local<v8::Object> options = value.As<v8::Object>();
  HttpServerOptions& o = _options;
  // 24 * 60 * 60 * 1000, a day in milliseconds, is the upper limit of the timeouts. kHuge is 2^53
  // - 1, the largest whole number up to which a double represents each integer exactly.
  constexpr double kDay = 86400000;
  constexpr double kHuge = 9007199254740991.0;
  // The chain stops at the first reader that fails, so no further script getter runs while an
  // exception is pending. An options object without onRequest passes here; listen() is where the
  // handler is demanded.
  if (!readFunction(context, options, "onRequest", &_onRequest) ||
      !readFunction(context, options, "onError", &_onError) ||
      !readFunction(context, options, "onAccess", &_onAccess) ||
      !readOption(context, options, "maxBodySize", 0, kHuge, &o.maxBodySize) ||
      !readOption(context, options, "maxHeadSize", 256, 1 << 24,
                  &o.head.maxHeadSize) ||
      !readOption(context, options, "maxHeaders", 1, 10000,
                  &o.head.maxHeaders) ||
      !readOption(context, options, "maxTargetSize", 16, 1 << 24,
                  &o.head.maxTargetSize) ||
      !readOption(context, options, "headTimeout", 1, kDay, &o.headTimeout) ||
      !readOption(context, options, "bodyTimeout", 1, kDay, &o.bodyTimeout) ||
      !readOption(context, options, "keepAliveTimeout", 1, kDay,
                  &o.keepAliveTimeout) ||
      !readOption(context, options, "sendTimeout", 1, kDay, &o.sendTimeout) ||
      !readOption(context, options, "answerTimeout", 1, kDay,
                  &o.answerTimeout) ||
      !readOption(context, options, "maxConnections", 1, 1 << 24,
                  &o.maxConnections) ||
      !readOption(context, options, "maxAnswerFields", 1, 10000,
                  &o.maxAnswerFields) ||
      !readOption(context, options, "maxAnswerHeadSize", 256, 1 << 24,
                  &o.maxAnswerHeadSize) ||
      !readOption(context, options, "maxMessageSize", 0, kHuge,
                  &o.maxMessageSize) ||
      !readOption(context, options, "webSocketIdleTimeout", 2, kDay,
                  &o.webSocketIdleTimeout) ||
      !readFlag(context, options, "compress", &o.compress) ||
      !readFlag(context, options, "webSocketDeflate", &o.webSocketDeflate)) {
    return false;
  }
  // There is no separate option for a line: a single line may be as long as the whole head. This
  // has to follow the chain above, which may have changed maxHeadSize.
  o.head.maxLineSize = o.head.maxHeadSize;
  v8::Local<v8::Value> headers;
  if (!options->Get(context, newKey(isolate, "headers")).ToLocal(&headers))
    return false;
  if (!headers->IsUndefined()) {
    std::string form;
    // The value is turned into a string before it is compared, so null becomes "null" and is
    // refused, not treated as absent.
    if (!toUtf8(isolate, headers, &form)) return false;
    if (form != "object" && form != "pairs") {
      throwError(
          isolate,
          "HttpServer: the option headers must be \"object\" or \"pairs\"",
          ErrorKind::kTypeError);
      return false;
    }
    o.headerPairs = form == "pairs";
  }
  v8::Local<v8::Value> allow;
  if (!options->Get(context, newKey(isolate, "allow")).ToLocal(&allow))
    return false;
  if (!allow->IsUndefined() && !toUtf8(isolate, allow, &o.allow)) return false;
  v8::Local<v8::Value> proxies;
  if (!options->Get(context, newKey(isolate, "proxyAddresses"))
           .ToLocal(&proxies)) {
    return false;
  }
  if (!proxies->IsUndefined()) {
    if (!proxies->IsArray()) {
      throwError(
          isolate,
          "HttpServer: the option proxyAddresses must be an array of addresses",
          ErrorKind::kTypeError);
      return false;
    }
    v8::Local<v8::Array> list = proxies.As<v8::Array>();
    // The length is read anew on each pass because Get() and toUtf8() can run script that changes
    // the array. The entries are kept as plain text and compared as text by fromBalancer(), so
    // they should be written as inet_ntop prints them, such as lower case for IPv6.
    for (uint32_t i = 0; i < list->Length(); ++i) {
      v8::Local<v8::Value> entry;
      std::string address;
      if (!list->Get(context, i).ToLocal(&entry) ||
          !toUtf8(isolate, entry, &address)) {
        return false;
      }
      o.proxyAddresses.push_back(address);
    }
  }
  v8::Local<v8::Value> tls;
  if (!options->Get(context, newKey(isolate, "tls")).ToLocal(&tls))
    return false;
  if (!tls->IsUndefined() && !tls->IsNull() && !takeTlsContext(tls))
    return false;
  return true;
}

// Shared by configure() and setTlsContext(). Both fields change together and after the check, so a
// wrong value throws and leaves the former context in use. Holding the script object keeps it from
// being collected while the server uses its context.
bool HttpServer::takeTlsContext(v8::Local<v8::Value> value) {
  TlsContextWrapper* wrapper = unwrapTlsContext(value);
  if (wrapper == nullptr || wrapper->_context == nullptr) {
    throwError(_task->isolate(), "HttpServer: tls must be a TlsContext",
               ErrorKind::kTypeError);
    return false;
  }
  _tlsObject.Reset(_task->isolate(), value.As<v8::Object>());
  _tls = wrapper->_context;
  return true;
}

void HttpServer::setTlsContext(
    HttpServer* self, const v8::FunctionCallbackInfo<v8::Value>& info) {
  // Clearing the context also changes how acceptOne() refuses clients over the limit: with _tls
  // null they are sent the plain 503 text.
  if (info[0]->IsNull() || info[0]->IsUndefined()) {
    self->_tlsObject.Reset();
    self->_tls = nullptr;
    return;
  }
  self->takeTlsContext(info[0]);
}

void HttpServer::port(HttpServer* self,
                      const v8::FunctionCallbackInfo<v8::Value>& info) {
  // The property is undefined until the socket is bound, and again once onListenClosed() has run.
  // During closing it still shows the port, because _listenOpen stays true until then.
  if (self->_listenOpen) info.GetReturnValue().Set(self->_port);
}

void HttpServer::connections(HttpServer* self,
                             const v8::FunctionCallbackInfo<v8::Value>& info) {
  info.GetReturnValue().Set(static_cast<double>(self->_connectionCount));
}

void HttpServer::bytesReceived(
    HttpServer* self, const v8::FunctionCallbackInfo<v8::Value>& info) {
  // A script number is a double, so the counter goes past 32 bits without wrapping and stays exact
  // up to 2^53.
  info.GetReturnValue().Set(static_cast<double>(self->_bytesReceived));
}

void HttpServer::bytesSent(HttpServer* self,
                           const v8::FunctionCallbackInfo<v8::Value>& info) {
  info.GetReturnValue().Set(static_cast<double>(self->_bytesSent));
}

v8::Local<v8::Function> HttpServer::onRequest() const {
  return _onRequest.Get(_task->isolate());
}

v8::Local<v8::Function> HttpServer::onAccess() const {
  return _onAccess.Get(_task->isolate());
}

// Hands an error to onError with the server as "this", or to the task's general report when there
// is no such handler. Without a context no script can run and the error is dropped. The scope
// stands around the call for what the handler itself throws.
void HttpServer::reportError(v8::Local<v8::Value> error) {
  v8::Isolate* isolate = _task->isolate();
  if (!_task->hasContext()) return;
  if (!_onError.IsEmpty()) {
    ScriptExceptionScope exceptions(_task);
    v8::Local<v8::Function> callback = _onError.Get(isolate);
    callback
        ->Call(_task->context(),
               _object.IsEmpty() ? v8::Undefined(isolate).As<v8::Value>()
                                 : _object.Get(isolate).As<v8::Value>(),
               1, &error)
        .IsEmpty();
    return;
  }
  reportFailedValue(isolate, ReportKind::kException, error);
}

// ---- listening --------------------------------------------------------------

void HttpServer::listen(HttpServer* self,
                        const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  Task* task = self->_task;
  // _resolving covers the time between the call and the bound socket, so a second listen() cannot
  // start a second lookup. close() leaves _draining set, so a server that was closed is refused
  // here as well.
  if (self->_listenOpen || self->_resolving || self->_draining) {
    throwError(isolate, "HttpServer: listen() was called already");
    return;
  }
  if (self->_onRequest.IsEmpty()) {
    throwError(isolate, "HttpServer: there is no onRequest handler",
               ErrorKind::kTypeError);
    return;
  }
  std::string host;
  std::string port;
  // A failing conversion throws to the caller at once, as no promise exists yet. Past this point
  // failures reject the promise instead.
  if (!toUtf8(isolate, info[0], &host) || !toUtf8(isolate, info[1], &port))
    return;
  promiseid_t id = task->newPromise();
  info.GetReturnValue().Set(task->getPromise(id));
  // The resolver gets C strings, which end at the first NUL: a host of "a\0b" would be looked up
  // as "a".
  if (host.find('\0') != std::string::npos ||
      port.find('\0') != std::string::npos) {
    task->rejectPromiseInScript(
        id, newError(isolate, "HttpServer: bad host or port"));
    return;
  }
  // The flag and the hold come before the lookup starts, because its callback keeps a bare pointer
  // to the server. The script may drop its object meanwhile, and the hold is what keeps that
  // pointer valid.
  self->_resolving = true;
  self->updateHold();
  int error = resolveName(task->loop(), host.c_str(), port.c_str(),
                          [self, id](int status, const addrinfo* list) {
                            self->onResolved(id, status, list);
                          });
  // The lookup did not start, so the flag and the hold are taken back here.
  if (error != 0) {
    self->_resolving = false;
    self->updateHold();
    task->rejectPromiseInScript(
        id,
        newError(isolate, std::string("HttpServer: ") + uv_strerror(error)));
  }
}

void HttpServer::onResolved(promiseid_t id, int status,
                            const struct addrinfo* list) {
  // updateHold() below may give up the last other reference; the pin keeps the members usable
  // until this method returns.
  Pin<HttpServer> pin(this);
  _resolving = false;
  if (!_task->hasContext()) {
    updateHold();
    return;
  }
  CallbackScope scope(_task, CallbackScope::kCallerCatches);
  v8::Isolate* isolate = _task->isolate();
  // A failed lookup comes first, then a close() that arrived during it, and the socket is opened
  // just when neither holds. All three give 0 or a negative error code, which uv_strerror() can
  // put into words.
  int error = status < 0  ? status
              : _draining ? UV_ECANCELED
                          : startListening(preferIpv4(list));
  if (error != 0) {
    updateHold();
    _task->rejectPromise(
        id, newError(isolate, std::string("HttpServer: cannot listen: ") +
                                  uv_strerror(error)));
    return;
  }
  // _resolving is already false and _listenOpen now true, so the server stays busy and the same
  // hold carries over from the lookup to the listener.
  updateHold();
  _task->resolvePromise(id, v8::Integer::New(isolate, _port));
}

// Opens, binds and watches the socket, returning 0 or a negative code. The descriptor belongs to
// this method until it is stored in _listenFd at the end, so the failures after socket() close it
// here.
int HttpServer::startListening(const struct sockaddr* address) {
  int family = address->sa_family;
  int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  int on = 1;
  // Lets a restarted server bind its port while connections of the former process still linger in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (family == AF_INET6) {
    // "::" takes IPv4 clients too, as Socket's listeners do.
    int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  socklen_t length = family == AF_INET6 ? sizeof(struct sockaddr_in6)
                                        : sizeof(struct sockaddr_in);
  if (bind(fd, address, length) != 0 || ::listen(fd, kBacklog) != 0) {
    // Taken before ::close(), which may overwrite errno.
    int error = -errno;
    ::close(fd);
    return error;
  }
  // The port is asked of the socket, not taken from the argument: with port 0 the kernel picks a
  // free one, and that is the number the promise and the port property must give.
  struct sockaddr_storage bound;
  socklen_t boundLength = sizeof bound;
  if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&bound),
                  &boundLength) == 0) {
    addressText(bound, &_port);
  }
  // A poll handle watches the descriptor without owning it. Closing the handle therefore leaves
  // the socket open, and onListenClosed() closes it separately.
  int error = uv_poll_init(_task->loop(), &_listenPoll, fd);
  if (error == 0) {
    _listenPoll.data = this;
    error = uv_poll_start(&_listenPoll, UV_READABLE, onAcceptable);
    if (error != 0)
      uv_close(reinterpret_cast<uv_handle_t*>(&_listenPoll), nullptr);
  }
  if (error != 0) {
    ::close(fd);
    return error;
  }
  // From here on the server owns the descriptor, and stopListening() is the way to give it up.
  _listenFd = fd;
  _listenOpen = true;
  return 0;
}

// Takes waiting connections until none is left or the turn's share is used up. libuv reports
// readiness again while some still wait, so those beyond 64 are taken on a later turn. The
// listener's state is tested before each accept, so the loop ends once stopListening() has been
// called.
void HttpServer::onAcceptable(uv_poll_t* handle, int status, int events) {
  HttpServer* self = static_cast<HttpServer*>(handle->data);
  for (int i = 0;
       i < kAcceptsPerTurn && self->_listenOpen && !self->_listenClosing; ++i) {
    struct sockaddr_storage peer;
    socklen_t length = sizeof peer;
    int fd = accept4(self->_listenFd, reinterpret_cast<struct sockaddr*>(&peer),
                     &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call, or a client that left before it was taken, says nothing about the
      // next one in the queue.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if ((errno == EMFILE || errno == ENFILE) && spareDescriptor >= 0) {
        ::close(spareDescriptor);
        spareDescriptor = -1;
        // The slot just freed lets one waiting client be taken and closed. The listener is
        // non-blocking, so this call does not wait if that client has gone meanwhile.
        int refused = accept4(self->_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (refused >= 0) ::close(refused);
        reserveDescriptor();
        continue;
      }
      // Usually EAGAIN, meaning the queue is empty. Other errors also end this turn, and the poll
      // handle stays active for the next one.
      return;
    }
    self->acceptOne(fd, peer);
  }
}

// Tells whether a peer is one of the configured proxies; with no list, none is.
bool HttpServer::fromBalancer(const std::string& peer) const {
  if (_options.proxyAddresses.empty()) return false;
  std::string plain =
      peer.compare(0, 7, "::ffff:") == 0 ? peer.substr(7) : peer;
  for (const std::string& address : _options.proxyAddresses) {
    if (address == peer || address == plain) return true;
  }
  return false;
}

// Takes over the descriptor: it is closed here when the server is full, or else passed to the new
// connection. With maxConnections at 2, a third client is refused while two are on the list.
void HttpServer::acceptOne(int fd, const struct sockaddr_storage& peer) {
  if (_connectionCount >= _options.maxConnections) {
    // Plain clients are told; a TLS client could not read the answer.
    if (_tls == nullptr)
      send(fd, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
    return;
  }
  int on = 1;
  // Turns Nagle's algorithm off, so small writes go out without waiting for earlier data to be
  // acknowledged.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  uint16_t port = 0;
  bool balancer = fromBalancer(addressText(peer, &port));
  HttpConnection* connection = new HttpConnection(this, fd, peer, balancer);
  // New connections go to the front of the doubly linked list, which needs no search. Linking,
  // counting and the hold all come before start(), so that connectionGone() finds them in place
  // however early the connection ends.
  connection->_next = _first;
  if (_first != nullptr) _first->_previous = connection;
  _first = connection;
  ++_connectionCount;
  updateHold();
  connection->start();
}

// Takes a connection off the list without deleting it. It must be called once for each connection
// acceptOne() linked, or the count that close() and the hold depend on goes wrong.
void HttpServer::connectionGone(HttpConnection* connection) {
  if (connection->_previous != nullptr) {
    connection->_previous->_next = connection->_next;
  } else {
    _first = connection->_next;
  }
  if (connection->_next != nullptr)
    connection->_next->_previous = connection->_previous;
  --_connectionCount;
  // The hold is still in place while finishClose() runs. updateHold() comes last because it may
  // give up the final reference, after which no member may be touched.
  finishClose();
  updateHold();
}

// ---- closing ----------------------------------------------------------------

void HttpServer::stopListening() {
  // A second call finds one of the flags and does nothing; closing a libuv handle twice is not
  // allowed. _listenOpen stays true until the callback, since the handle lies inside the server
  // and its memory must last that long.
  if (!_listenOpen || _listenClosing) return;
  _listenClosing = true;
  uv_close(reinterpret_cast<uv_handle_t*>(&_listenPoll), onListenClosed);
}

// The descriptor is closed here and not in stopListening(), because libuv wants it open while the
// poll handle is in use. Then the flags are cleared, so that finishClose() and updateHold() see
// the listener as gone.
void HttpServer::onListenClosed(uv_handle_t* handle) {
  HttpServer* self = static_cast<HttpServer*>(handle->data);
  ::close(self->_listenFd);
  self->_listenFd = -1;
  self->_listenOpen = false;
  self->_listenClosing = false;
  self->finishClose();
  self->updateHold();
}

void HttpServer::close(HttpServer* self,
                       const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  Task* task = self->_task;
  bool force = false;
  if (info[0]->IsObject()) {
    v8::Local<v8::Value> value;
    if (!info[0]
             .As<v8::Object>()
             ->Get(isolate->GetCurrentContext(), newKey(isolate, "force"))
             .ToLocal(&value)) {
      // The getter for force threw. Nothing has been changed yet, so the server goes on as before.
      return;
    }
    force = value->BooleanValue(isolate);
  }
  // -1 means that no close is pending. Calls made while one is pending share its promise; a call
  // after it has settled gets a new one, which finishClose() resolves at once if nothing is open.
  if (self->_closePromise == -1) {
    self->_closePromise = task->newPromise();
  }
  info.GetReturnValue().Set(task->getPromise(self->_closePromise));
  // Set before the connections are told, and before a running lookup ends, so that onResolved()
  // rejects with UV_ECANCELED and opens no socket.
  self->_draining = true;
  self->stopListening();
  // Each may close at once, which takes it off the list: the next is read
  // first.
  for (HttpConnection* c = self->_first; c != nullptr;) {
    HttpConnection* next = c->_next;
    if (force) {
      c->abort();
    } else {
      c->drain();
    }
    c = next;
  }
  self->finishClose(Settle::kInScript);
}

// Settles the promise of close() if there is one and neither listener, lookup nor connection
// remains. It may be called at any time: with two connections left, the first to go returns at the
// test and the second resolves the promise.
void HttpServer::finishClose(Settle settle) {
  if (_closePromise == -1 || _listenOpen || _resolving || _connectionCount > 0)
    return;
  promiseid_t id = _closePromise;
  // Cleared before resolving, since reactions may call close() again and must not meet a promise
  // already settled.
  _closePromise = -1;
  if (!_task->hasContext()) return;
  if (settle == Settle::kInScript) {
    // From close() itself: the reactions run once the script's call returns.
    _task->resolvePromiseInScript(id, v8::Undefined(_task->isolate()));
    return;
  }
  // The reactions can drop the script's last reference to the server, so it is pinned until the
  // scope has ended.
  Pin<HttpServer> pin(this);
  CallbackScope scope(_task, CallbackScope::kCallerCatches);
  _task->resolvePromise(id, v8::Undefined(_task->isolate()));
}

// Keeps one reference for all the reasons to stay alive together, with _held pairing each retain()
// with one release(). A listener with three connections counts once, and the reference goes when
// the last of the four has ended. Callers touch no member afterwards unless something else keeps
// the server.
void HttpServer::updateHold() {
  bool busy = _listenOpen || _resolving || _connectionCount > 0;
  if (busy && !_held) {
    _held = true;
    retain();
  } else if (!busy && _held) {
    _held = false;
    release();
  }
}

// Deletes the server once neither script nor native code refers to it. The listener is tested
// apart from the count because its poll handle is a member, and libuv uses that memory until the
// close callback has run.
void HttpServer::destroyIfUnused() {
  if (_object.IsEmpty() && _refCount == 0 && !_listenOpen &&
      _connectionCount == 0)
    delete this;
}

void HttpServer::onCollected() { destroyIfUnused(); }

void HttpServer::onTaskEnd() {
  // No script runs from here on; handles close through the loop, and the
  // last close callback deletes the server.
  _closePromise = -1;
  _draining = true;
  stopListening();
  // abort() may take the connection off the list, so the next one is read beforehand, as in
  // close().
  for (HttpConnection* c = _first; c != nullptr;) {
    HttpConnection* next = c->_next;
    c->abort();
    c = next;
  }
  // Persistent handles have to be let go while the isolate still exists, and the server may
  // outlive this call until its handles have closed.
  _onRequest.Reset();
  _onError.Reset();
  _onAccess.Reset();
  _tlsObject.Reset();
  destroyIfUnused();
}

// ---- the task's part
// ---------------------------------------------------------

namespace {

// key() indexes this table with the Key enumeration, so both must keep the same order. A name left
// out at the end would be a null pointer, because the array's size comes from kKeyCount.
const char* const kKeyNames[HttpPart::kKeyCount] = {
    "method",     "target",   "version",   "headers", "remoteAddress",
    "remotePort", "body",     "secure",    "upgrade", "status",
    "value",      "done",     "webSocket", "code",    "next",
    "length",     "HTTP/1.0", "HTTP/1.1",  "bytes",   "complete",
    "ms",
};

// Header names common enough to be worth one string for every request.
const char* const kHeaderNames[] = {
    "host",
    "user-agent",
    "accept",
    "accept-encoding",
    "accept-language",
    "connection",
    "content-length",
    "content-type",
    "cookie",
    "referer",
    "origin",
    "cache-control",
    "pragma",
    "upgrade",
    "authorization",
    "if-none-match",
    "if-modified-since",
    "if-range",
    "range",
    "expect",
    "transfer-encoding",
    "x-forwarded-for",
    "x-forwarded-proto",
    "x-real-ip",
    "sec-websocket-key",
    "sec-websocket-version",
    "sec-websocket-protocol",
    "sec-websocket-extensions",
    "sec-fetch-dest",
    "sec-fetch-mode",
    "sec-fetch-site",
    "sec-fetch-user",
    "upgrade-insecure-requests",
    "dnt",
    "te",
};

// Compared byte for byte, as HTTP methods are case-sensitive: "get" is not found here.
const char* const kMethods[] = {"GET",    "HEAD",    "POST", "PUT",
                                "DELETE", "OPTIONS", "PATCH"};

// The string of names that equals text, made at the first call into
// strings, or an empty handle when none does.
template <size_t N>
v8::Local<v8::String> knownString(v8::Isolate* isolate,
                                  const char* const (&names)[N],
                                  std::vector<v8::Global<v8::String>>* strings,
                                  const char* text, size_t length) {
  // All names are made in one go, so that position i means the same in both arrays.
  if (strings->empty()) {
    for (const char* name : names) {
      strings->emplace_back(isolate, newKey(isolate, name));
    }
  }
  for (size_t i = 0; i < N; ++i) {
    // The length is compared first, which rules out most names cheaply and keeps memcmp() within
    // both strings. The text needs no closing NUL. On an empty result the caller has to make the
    // string itself.
    if (strlen(names[i]) == length && memcmp(names[i], text, length) == 0) {
      return (*strings)[i].Get(isolate);
    }
  }
  return v8::Local<v8::String>();
}

}  // namespace

HttpPart::HttpPart(Task* task) : TaskPart(task) {}

HttpPart::~HttpPart() {
  for (v8::Global<v8::String>& key : _keys) key.Reset();
  _headerNames.clear();
  _methods.clear();
  _later.clear();
  // uv_close() finishes on a later turn of the loop, when this object is gone. That is why the
  // handle has its own allocation and is freed in the callback, which does not look at its data
  // pointer.
  if (_laterTurn != nullptr) {
    uv_close(reinterpret_cast<uv_handle_t*>(_laterTurn),
             [](uv_handle_t* handle) {
               delete reinterpret_cast<uv_idle_t*>(handle);
             });
  }
}

// Queues work for a coming turn of the loop. The idle handle is made at the first use, and
// starting it again while it is active has no effect, so several pieces queued in one turn run
// together.
void HttpPart::later(std::function<void()> work) {
  if (_laterTurn == nullptr) {
    _laterTurn = new uv_idle_t;
    uv_idle_init(task()->loop(), _laterTurn);
    _laterTurn->data = this;
  }
  _later.push_back(std::move(work));
  uv_idle_start(_laterTurn, onLaterTurn);
}

void HttpPart::onLaterTurn(uv_idle_t* handle) {
  HttpPart* self = static_cast<HttpPart*>(handle->data);
  // An active idle handle keeps the loop from sleeping, so it is stopped before the work runs.
  // Work that calls later() starts it again.
  uv_idle_stop(handle);
  Task* task = self->task();
  if (!task->hasContext()) return;
  std::vector<std::function<void()>> work;
  // The queue is emptied first: a piece that queues more then adds to _later, not to the vector
  // being walked, and the new piece waits for another turn.
  work.swap(self->_later);
  for (std::function<void()>& one : work) {
    // Each piece of work reports its own exception.
    CallbackScope scope(task);
    one();
  }
  task->isolate()->PerformMicrotaskCheckpoint();
}

void HttpPart::queueAccess(v8::Local<v8::Function> callback,
                           AccessEntry&& entry) {
  Task* task = this->task();
  // std::function needs something it can copy, and a v8::Global can only be moved. Sharing the
  // pair through a pointer makes the lambda copyable while the handle and the entry exist once.
  auto pending =
      std::make_shared<std::pair<v8::Global<v8::Function>, AccessEntry>>();
  pending->first.Reset(task->isolate(), callback);
  pending->second = std::move(entry);
  // The bare pointer to this object is good for as long as the work can run, because the
  // destructor clears _later. The record's script values are built inside the work, so what is
  // queued is native data and the callback's handle.
  later([this, task, pending]() {
    const AccessEntry& e = pending->second;
    v8::Isolate* isolate = task->isolate();
    v8::Local<v8::Context> context = task->context();
    v8::Local<v8::Object> record = v8::Object::New(isolate);
    v8::Local<v8::String> method;
    v8::Local<v8::String> target;
    v8::Local<v8::String> address;
    if (!newByteString(isolate, e.method.data(), e.method.size())
             .ToLocal(&method) ||
        !newByteString(isolate, e.target.data(), e.target.size())
             .ToLocal(&target) ||
        !newByteString(isolate, e.remoteAddress.data(), e.remoteAddress.size())
             .ToLocal(&address)) {
      // A string could not be made, so this record is dropped and the callback is not called with
      // half of it.
      return;
    }
    setField(context, record, key(kMethod), method);
    setField(context, record, key(kTarget), target);
    setField(context, record, key(kStatus),
             v8::Integer::New(isolate, e.status));
    // A Number and not an Integer, since v8::Integer::New takes 32 bits and an answer may be
    // larger than that.
    setField(context, record, key(kBytes),
             v8::Number::New(isolate, static_cast<double>(e.bytes)));
    setField(context, record, key(kComplete),
             v8::Boolean::New(isolate, e.complete));
    setField(context, record, key(kRemoteAddress), address);
    setField(context, record, key(kRemotePort),
             v8::Integer::New(isolate, e.remotePort));
    setField(context, record, key(kMilliseconds),
             v8::Number::New(isolate, static_cast<double>(e.milliseconds)));
    v8::Local<v8::Value> argument = record;
    pending->first.Get(isolate)
        ->Call(context, v8::Undefined(isolate), 1, &argument)
        .IsEmpty();
  });
}

uint32_t HttpPart::add(HttpConnection* connection) {
  uint32_t id = _next++;
  // After 4294967295 the unsigned counter wraps to 0, which is skipped: the next id is 1.
  if (_next == 0) _next = 1;
  _connections[id] = connection;
  return id;
}

v8::Local<v8::String> HttpPart::key(Key key) {
  v8::Isolate* isolate = task()->isolate();
  // Each key is made at its first use and kept, so later requests reuse one string. The handle
  // returned is local and needs an open handle scope in the caller.
  if (_keys[key].IsEmpty())
    _keys[key].Reset(isolate, newKey(isolate, kKeyNames[key]));
  return _keys[key].Get(isolate);
}

// The name must already be in lower case, as the comparison is exact: "Host" would give an empty
// handle.
v8::Local<v8::String> HttpPart::headerName(const char* lower, size_t length) {
  return knownString(task()->isolate(), kHeaderNames, &_headerNames, lower,
                     length);
}

v8::Local<v8::String> HttpPart::method(const char* name, size_t length) {
  return knownString(task()->isolate(), kMethods, &_methods, name, length);
}
