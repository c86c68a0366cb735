// HttpConnection: the transport (socket, poll and timer handles, the PROXY
// header, TLS), the timeouts and the request side (see HttpConnection.h
// for the phases). The output side is in HttpConnectionWrite.cpp, the
// script side in HttpScript.cpp.
#include "http/HttpConnection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "http/HttpAnswer.h"
#include "http/HttpBody.h"
#include "http/HttpServer.h"
#include "http/ProxyHeader.h"
#include "http/WebSocketSession.h"
#include "runtime/CallbackScope.h"
#include "tls/Tls.h"

namespace {

// Socket reads land here, and TLS decrypts into the second buffer; both
// are only ever used for the length of one callback.
constexpr size_t kReadSize = 65536;
char rawScratch[kReadSize];
char plainScratch[kReadSize];
// Reads per readiness, so one busy client does not hold the loop.
constexpr int kReadsPerTurn = 4;
// How long a closing connection goes on reading after its last answer.
constexpr uint32_t kLingerMs = 2000;
// How long a WebSocket waits for the client's close frame after its own.
constexpr uint32_t kCloseWaitMs = 5000;

// Room for the headers of one head, shared: heads are parsed one at a
// time, and what points into it is used before the next.
std::vector<HttpHeader> headerRoom;

// The loop's cached time in milliseconds. All deadlines here are taken from it and compared with
// it, and 0 stands for no deadline.
uint64_t nowOf(Task* task) { return uv_now(task->loop()); }

// Drops the TLS engine's pending error: a failure of this connection is
// its own and must not reach the next Socket that reports errors.
void dropTlsError(TlsSession* tls) {
  char text[512];
  if (tls != nullptr) tls->getError(text, sizeof text);
}

}  // namespace

HttpConnection::HttpConnection(HttpServer* server, int fd,
                               const struct sockaddr_storage& peer,
                               bool fromBalancer)
    : _server(server), _task(server->_task), _fd(fd) {
  _remoteAddress = addressText(peer, &_remotePort);
  _awaitProxy = fromBalancer;
  _id = _task->part<HttpPart>()->add(this);
}

HttpConnection::~HttpConnection() {
  delete _tls;
  closeFile();
}

// Opens the timer and poll handles, then the TLS session if the server has one. On false the
// connection has already been aborted and is deleted by onClosed(), so the caller must not delete
// it.
bool HttpConnection::start() {
  uv_loop_t* loop = _task->loop();
  uv_timer_init(loop, &_timer);
  _timer.data = this;
  _timerOpen = true;
  // Counted as each handle is opened, because onClosed() deletes the connection when the count
  // falls to 0. If uv_poll_init() fails, just the timer has to be closed.
  ++_openHandles;
  if (uv_poll_init(loop, &_poll, _fd) != 0) {
    abort();
    return false;
  }
  _poll.data = this;
  _pollOpen = true;
  ++_openHandles;
  if (TlsContext* context = _server->tlsContext()) {
    _tls = context->createSession();
    if (_tls == nullptr) {
      abort();
      return false;
    }
    _tls->startAccept();
    _handshaking = true;
  }
  uint64_t now = nowOf(_task);
  const HttpServerOptions& options = _server->options();
  // A client that owes a PROXY header or a handshake gets the head timeout; one that may speak
  // HTTP at once gets the keep-alive timeout until its first bytes.
  if (_awaitProxy || _handshaking) {
    _readWait = ReadWait::kHead;
    _readDeadline = now + options.headTimeout;
  } else {
    _readWait = ReadWait::kKeepAlive;
    _readDeadline = now + options.keepAliveTimeout;
  }
  updatePoll();
  updateTimer();
  return !_aborted;
}

// Ends the connection at once, dropping unsent output. The object outlives the call, since libuv
// reports closed handles on a later pass of the loop. That is why callers may still test _aborted
// after anything that could abort.
void HttpConnection::abort() {
  if (_aborted) return;
  // Set first, so that a call back into abort() from the steps below returns at once.
  _aborted = true;
  if (HttpPart* part = _task->findPart<HttpPart>()) part->remove(_id);
  if (_body != nullptr) {
    HttpBody* body = _body;
    // Cleared before detach(), which clears the body's pointer in turn; neither side can then
    // reach the other.
    _body = nullptr;
    body->detach("ECONNRESET", "the connection closed before the body ended");
  }
  if (_webSocket) _webSocket->connectionClosed();
  // Answers not wholly taken are accounted for as far as they got.
  while (!_records.empty()) {
    reportRecord(_records.front(), false);
    _records.pop_front();
  }
  releaseStream();
  closeFile();
  _out.clear();
  _queued = 0;
  if (_pollOpen) {
    _pollOpen = false;
    uv_close(reinterpret_cast<uv_handle_t*>(&_poll), onClosed);
  }
  if (_timerOpen) {
    _timerOpen = false;
    uv_close(reinterpret_cast<uv_handle_t*>(&_timer), onClosed);
  }
}

void HttpConnection::onClosed(uv_handle_t* handle) {
  HttpConnection* self = static_cast<HttpConnection*>(handle->data);
  // Runs once for each handle; the last one closes the socket. The descriptor must stay open until
  // the poll handle is closed, as libuv does not allow closing it while it is being polled.
  if (--self->_openHandles > 0) return;
  ::close(self->_fd);
  HttpServer* server = self->_server;
  server->connectionGone(self);
  delete self;
}

// Lets a request in progress finish but allows no other after it. An idle connection closes now,
// or once its output is out.
void HttpConnection::drain() {
  _draining = true;
  _request.keepAlive = false;
  if (_phase != Phase::kIdle) return;
  if (!_input.empty()) {
    // Requests already here are answered, the last with Connection: close;
    // on a later turn, as close() is a call from script.
    if (HttpPart* part = _task->findPart<HttpPart>()) {
      // The id is kept, not the pointer: the connection may be aborted and deleted before the
      // later turn, and abort() takes its id out of the part.
      uint32_t id = _id;
      part->later([part, id]() {
        if (HttpConnection* connection = part->find(id))
          connection->consumeInput();
      });
    }
  } else if (_out.empty()) {
    abort();
  } else {
    closeAfterOutput();
  }
}

// ---- the transport
// ------------------------------------------------------------

HttpConnection* HttpConnection::liveOf(void* data) {
  // Gives the connection behind a handle's callback, or null if there is nothing to do. A task
  // that has lost its context can run no handlers, so its connection is aborted here.
  HttpConnection* self = static_cast<HttpConnection*>(data);
  if (self->_aborted) return nullptr;
  if (!self->_task->hasContext()) {
    self->abort();
    return nullptr;
  }
  return self;
}

void HttpConnection::onPoll(uv_poll_t* handle, int status, int events) {
  HttpConnection* self = liveOf(handle->data);
  if (self == nullptr) return;
  Task* task = self->_task;
  CallbackScope scope(task);
  if (status < 0) {
    self->abort();
    return;
  }
  // Writing goes first: flushed output makes room in the queue, and canStartRequest() and
  // wantRead() are then judged by the new state.
  if ((events & UV_WRITABLE) != 0) {
    self->flush();
    if (!self->_aborted && self->_webSocket) self->_webSocket->drained();
  }
  if (!self->_aborted && (events & UV_READABLE) != 0) self->readSocket();
  if (!self->_aborted) {
    self->updatePoll();
    self->updateTimer();
  }
  // Reactions queued here (a handler's promise, a stream's next chunk)
  // run now, not whenever script next happens to run.
  task->isolate()->PerformMicrotaskCheckpoint();
}

void HttpConnection::readSocket() {
  // At most 4 reads of 65536 bytes, so 262144 bytes per turn. wantRead() is asked again before
  // each, since the bytes just handled may have filled a buffer or changed the phase.
  for (int i = 0; i < kReadsPerTurn && !_aborted && wantRead(); ++i) {
    ssize_t count = recv(_fd, rawScratch, kReadSize, 0);
    if (count > 0) {
      _server->countReceived(static_cast<size_t>(count));
      receiveRaw(rawScratch, static_cast<size_t>(count));
      // A short read most likely emptied the socket. If not, the poll reports it readable again.
      if (static_cast<size_t>(count) < kReadSize) break;
      continue;
    }
    if (count == 0) {
      peerEnded();
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) abort();
    break;
  }
  if (!_aborted) flush();
}

// Takes bytes as they came off the socket through up to three layers: the PROXY header, TLS, then
// receivePlain(). Each layer must be finished before the next sees a byte.
void HttpConnection::receiveRaw(char* data, size_t length) {
  if (_awaitProxy) {
    _proxyBytes.append(data, length);
    ProxyHeader header;
    ssize_t used =
        parseProxyHeader(_proxyBytes.data(), _proxyBytes.size(), &header);
    // The header is incomplete: its bytes stay in _proxyBytes and are parsed again from the start
    // with the next read.
    if (used == -2) return;
    if (used == -1) {
      // Not a balancer's header: the client's address cannot be known.
      abort();
      return;
    }
    if (header.hasAddress) {
      _remoteAddress = header.address;
      _remotePort = header.port;
    }
    _awaitProxy = false;
    if (!_handshaking) {
      _readWait = ReadWait::kKeepAlive;
      _readDeadline = nowOf(_task) + _server->options().keepAliveTimeout;
    }
    // What follows the header is copied out before _proxyBytes is freed. The nested call goes to
    // the next layer, as _awaitProxy is already false.
    std::string rest = _proxyBytes.substr(static_cast<size_t>(used));
    std::string().swap(_proxyBytes);
    if (!rest.empty()) receiveRaw(&rest[0], rest.size());
    return;
  }
  if (_tls == nullptr) {
    receivePlain(data, length);
    return;
  }
  _tls->writeEncrypted(data, static_cast<int32_t>(length));
  if (_handshaking) {
    TlsHandshake result = _tls->handshake();
    if (result == kTlsWantData) {
      sendTlsOutput();
      return;
    }
    if (result == kTlsFailed) {
      dropTlsError(_tls);
      // The alert goes out if the kernel takes it now; nothing waits.
      sendTlsOutput();
      abort();
      return;
    }
    // No return here: the bytes that completed the handshake may have application data behind
    // them, which the loop below reads.
    _handshaking = false;
    sendTlsOutput();
    _readWait = ReadWait::kKeepAlive;
    _readDeadline = nowOf(_task) + _server->options().keepAliveTimeout;
  }
  while (!_aborted && _tls != nullptr) {
    int32_t count =
        _tls->readPlain(plainScratch, static_cast<int32_t>(kReadSize));
    if (count > 0) {
      receivePlain(plainScratch, static_cast<size_t>(count));
      continue;
    }
    if (count == kTlsClosed) {
      // The client's close-notify: it sends nothing more. Ours goes with
      // the sending half once the answers are out.
      peerEnded();
    } else if (count == kTlsReadFailed) {
      dropTlsError(_tls);
      abort();
    }
    break;
  }
  if (!_aborted) sendTlsOutput();
}

void HttpConnection::receivePlain(char* data, size_t length) {
  if (_phase == Phase::kWebSocket) {
    _lastReceived = nowOf(_task);
    _idlePing = false;
  }
  // The first byte of a request ends the keep-alive wait. If the head is not complete, consume()
  // starts the head timeout instead.
  if (_phase == Phase::kIdle && _input.empty() &&
      _readWait == ReadWait::kKeepAlive) {
    _readWait = ReadWait::kNone;
    _readDeadline = 0;
  }
  // With nothing buffered the bytes are parsed where they lie and only the unused tail is copied.
  // Otherwise they must go behind the older input to keep their order.
  if (_input.empty() && !_consuming) {
    size_t used = consume(data, length);
    if (_aborted) return;
    if (used < length) _input.append(data + used, length - used);
    if (_consumeAgain) consumeInput();
  } else {
    _input.append(data, length);
    consumeInput();
  }
  settleBody();
}

// The client has sent its last byte. An unfinished head or body can no longer be completed, but a
// request that came in whole is still answered.
void HttpConnection::peerEnded() {
  _peerEnded = true;
  switch (_phase) {
    case Phase::kIdle:
    case Phase::kHead:
      closeWhenDone();
      break;
    case Phase::kLinger:
    case Phase::kWebSocket:
      abort();
      break;
    case Phase::kRequest:
      // A client that gives up in the middle of its body is gone; one that
      // only said it sends nothing more still gets its answers.
      if (!_request.bodyDone) abort();
      break;
  }
}

void HttpConnection::closeWhenDone() {
  if (!_peerEnded || _aborted || _closeAfterFlush) return;
  // Requests may still wait in _input because the output queue is full. They deserve answers, so
  // closing is put off; consumeInput() asks again once it has gone through them.
  bool waitingForRoom =
      _phase == Phase::kIdle && !_input.empty() && !canStartRequest();
  if (_phase != Phase::kIdle && _phase != Phase::kHead) return;
  if (waitingForRoom) return;
  // Nothing left to serve, or a head that can never be finished. Under TLS
  // the client's close-notify is answered with ours first.
  if (_out.empty() && _tls == nullptr) {
    abort();
  } else {
    closeAfterOutput();
  }
}

// The backpressure rule: each phase reads only while its own buffer has room. With a maxHeadSize
// of 8192, buffering for a head stops at 8208 bytes.
bool HttpConnection::wantRead() const {
  if (_aborted || _peerEnded) return false;
  if (_awaitProxy || _handshaking) return true;
  size_t headRoom = _server->options().head.maxHeadSize + 16;
  switch (_phase) {
    case Phase::kIdle:
    case Phase::kHead:
      return _input.size() < headRoom;
    case Phase::kRequest:
      if (!_request.bodyDone) {
        // A null _body means nobody will take the bytes, so reading goes on and they are dropped.
        // This lets the request end and the next one be found.
        return _body == nullptr || _body->queued() < HttpBody::kWindow;
      }
      return _input.size() < headRoom;
    case Phase::kWebSocket:
      return !_pausedByScript && _input.size() < kWindow;
    case Phase::kLinger:
      return true;
  }
  return false;
}

void HttpConnection::updatePoll() {
  if (_aborted) return;
  int events =
      (wantRead() ? UV_READABLE : 0) | (_waitWritable ? UV_WRITABLE : 0);
  // The poll is touched only when the wanted events differ from those set, so callers may call
  // this after any change of state.
  if (events == _events) return;
  _events = events;
  if (events == 0) {
    uv_poll_stop(&_poll);
  } else if (uv_poll_start(&_poll, events, onPoll) != 0) {
    abort();
  }
}

void HttpConnection::watchIdle() {
  _lastReceived = nowOf(_task);
  _idlePing = false;
  _readWait = ReadWait::kWebSocket;
  // The first check comes at half the idle timeout, which leaves the other half for an answer to
  // the ping.
  _readDeadline = _lastReceived + _server->options().webSocketIdleTimeout / 2;
  updateTimer();
}

void HttpConnection::awaitClose() {
  _readWait = ReadWait::kLinger;
  _readDeadline = nowOf(_task) + kCloseWaitMs;
  updateTimer();
}

void HttpConnection::pauseReading(bool paused) {
  _pausedByScript = paused;
  updatePoll();
  // Frames left in _input while paused bring no new readiness from the socket, so they must be
  // handled here.
  if (!paused) consumeInput();
}

// ---- timeouts ---------------------------------------------------------------

void HttpConnection::updateTimer() {
  if (_aborted) return;
  // One timer serves three deadlines: the earliest that is set wins. With reading due at 9000 and
  // the answer at 7000 it is armed for 7000, and onTimer() then finds out which has passed. The
  // send deadline counts only while output waits for the socket.
  uint64_t at = _readDeadline;
  if (_waitWritable && _sendDeadline != 0 && (at == 0 || _sendDeadline < at)) {
    at = _sendDeadline;
  }
  if (_answerDeadline != 0 && (at == 0 || _answerDeadline < at))
    at = _answerDeadline;
  if (at == _timerAt) return;
  _timerAt = at;
  if (at == 0) {
    uv_timer_stop(&_timer);
    return;
  }
  uint64_t now = nowOf(_task);
  uv_timer_start(&_timer, onTimer, at > now ? at - now : 0, 0);
}

void HttpConnection::awaitScript(bool waiting) {
  // A handler may wait for its body as long as the client takes to send
  // it (the body timeout's business); the answer's time starts after.
  bool counting =
      waiting && (_request.bodyDone || _producer == Producer::kStream);
  _answerDeadline =
      counting ? nowOf(_task) + _server->options().answerTimeout : 0;
  updateTimer();
}

void HttpConnection::onTimer(uv_timer_t* handle) {
  HttpConnection* self = liveOf(handle->data);
  if (self == nullptr) return;
  Task* task = self->_task;
  CallbackScope scope(task);
  uint64_t now = nowOf(task);
  // The timer has fired and is no longer armed. Without this reset updateTimer() could take an
  // unchanged deadline for one already set and not start it.
  self->_timerAt = 0;
  const HttpServerOptions& options = self->_server->options();
  if (self->_waitWritable && self->_sendDeadline != 0 &&
      self->_sendDeadline <= now) {
    // Nothing taken since the deadline was set: the client is gone or
    // does not read.
    self->abort();
    return;
  }
  if (self->_answerDeadline != 0 && self->_answerDeadline <= now) {
    // Before the head is queued the client can still be told with a 504. refuse() also clears the
    // read deadline, so the check below is then skipped.
    self->_answerDeadline = 0;
    if (self->_request.headQueued) {
      // A stream that stopped giving: the answer cannot be finished.
      self->abort();
      return;
    }
    self->refuse(504);
  }
  if (self->_readDeadline != 0 && self->_readDeadline <= now) {
    ReadWait wait = self->_readWait;
    // Both are cleared before the switch; a case that wants to go on waiting sets them again.
    self->_readDeadline = 0;
    self->_readWait = ReadWait::kNone;
    switch (wait) {
      case ReadWait::kKeepAlive:
        if (self->_out.empty()) {
          self->abort();
        } else {
          self->_readWait = ReadWait::kKeepAlive;
          self->_readDeadline = now + options.keepAliveTimeout;
        }
        break;
      case ReadWait::kHead:
        if (self->_awaitProxy || self->_handshaking) {
          self->abort();
        } else {
          self->refuse(408);
        }
        break;
      case ReadWait::kBody:
        if (self->_body != nullptr &&
            self->_body->queued() >= HttpBody::kWindow) {
          // Not the client's delay: the script has not taken what came.
          self->_readWait = ReadWait::kBody;
          self->_readDeadline = now + options.bodyTimeout;
        } else {
          self->bodyFailed(408, "ETIMEDOUT",
                           "the client sent nothing of its body in time");
        }
        break;
      case ReadWait::kLinger:
        self->abort();
        break;
      case ReadWait::kWebSocket: {
        // Bytes came since: the wait starts over from them.
        uint64_t half = options.webSocketIdleTimeout / 2;
        self->_readWait = ReadWait::kWebSocket;
        // With a timeout of 60000 and the last bytes at 10000, the check at 30000 moves to 40000.
        // Then a ping goes out and the deadline becomes 70000; if nothing has come by then, the
        // connection is aborted. Any received bytes clear _idlePing and start this over.
        if (now < self->_lastReceived + half) {
          self->_readDeadline = self->_lastReceived + half;
        } else if (!self->_idlePing && self->_webSocket) {
          self->_idlePing = true;
          self->_webSocket->ping(nullptr, 0);
          self->_readDeadline =
              self->_lastReceived + options.webSocketIdleTimeout;
        } else if (now < self->_lastReceived + options.webSocketIdleTimeout) {
          self->_readDeadline =
              self->_lastReceived + options.webSocketIdleTimeout;
        } else {
          self->abort();
        }
        break;
      }
      case ReadWait::kNone:
        break;
    }
  }
  if (!self->_aborted) {
    self->settleBody();
    self->flush();
    self->updatePoll();
    self->updateTimer();
  }
  task->isolate()->PerformMicrotaskCheckpoint();
}

void HttpConnection::startLinger() {
  _phase = Phase::kLinger;
  _readWait = ReadWait::kLinger;
  _readDeadline = nowOf(_task) + kLingerMs;
  updatePoll();
  updateTimer();
}

// ---- the request side
// ----------------------------------------------------------

void HttpConnection::consumeInput() {
  if (_aborted) return;
  // A handler may finish its answer while consume() is still on the stack. Changing _input then
  // would pull the bytes from under it, so the outer loop is asked for another round.
  if (_consuming) {
    _consumeAgain = true;
    return;
  }
  do {
    _consumeAgain = false;
    if (_input.empty()) break;
    size_t used = consume(&_input[0], _input.size());
    if (_aborted) return;
    _input.erase(0, used);
  } while (_consumeAgain);
  closeWhenDone();
  if (_aborted) return;
  // Gives back the memory of a large burst: over 65536 bytes of capacity holding under 1024 bytes
  // of input is replaced by a fresh copy.
  if (_input.capacity() > kReadSize && _input.size() < 1024) {
    std::string(_input).swap(_input);
  }
}

bool HttpConnection::canStartRequest() const {
  // A client that sends many requests but reads no answers is held here until its queued output
  // falls below kWindow.
  return _queued < kWindow && !_aborted;
}

// Works through the input by phase and returns how many bytes were used; the caller keeps the
// rest. It may stop early for want of a whole head, for room in the output, for an answer still
// under way or for a paused WebSocket.
size_t HttpConnection::consume(char* data, size_t length) {
  _consuming = true;
  const HttpServerOptions& options = _server->options();
  size_t at = 0;
  while (at < length && !_aborted) {
    if (_phase == Phase::kIdle || _phase == Phase::kHead) {
      if (!canStartRequest()) break;
      if (headerRoom.size() < options.head.maxHeaders) {
        headerRoom.resize(options.head.maxHeaders);
      }
      HttpRequestHead head;
      head.headers = headerRoom.data();
      head.headerCapacity = headerRoom.size();
      ssize_t result = parseRequestHead(data + at, length - at, _lastLength,
                                        options.head, &head);
      if (result == -2) {
        // Tells the parser next time how much it has already seen. This holds because the
        // unfinished head stays at the front of the input.
        _lastLength = length - at;
        if (_phase == Phase::kIdle) {
          _phase = Phase::kHead;
          _readWait = ReadWait::kHead;
          _readDeadline = nowOf(_task) + options.headTimeout;
        }
        break;
      }
      _lastLength = 0;
      if (result == -1) {
        // After a faulty head there is no telling where the next request starts, so all remaining
        // input is dropped.
        refuse(head.status);
        at = length;
        break;
      }
      const char* base = data + at;
      at += static_cast<size_t>(result);
      startRequest(base, head);
      continue;
    }
    if (_phase == Phase::kRequest) {
      // The body is in but the answer is not done: requests behind this one wait in _input until
      // nextRequest().
      if (_request.bodyDone) break;
      at += feedBody(data + at, length - at);
      continue;
    }
    if (_phase == Phase::kWebSocket) {
      if (_pausedByScript || !_webSocket) break;
      size_t used = _webSocket->receive(data + at, length - at);
      if (used == 0) break;
      at += used;
      continue;
    }
    // Lingering: whatever comes is dropped.
    at = length;
  }
  _consuming = false;
  return at;
}

void HttpConnection::startRequest(const char* base,
                                  const HttpRequestHead& head) {
  const HttpServerOptions& options = _server->options();
  _phase = Phase::kRequest;
  _readWait = ReadWait::kNone;
  _readDeadline = 0;
  _request = Request();
  Request& r = _request;
  r.sequence = ++_sequence;
  // Any one of these makes this the last request on the connection.
  r.keepAlive =
      head.keepAlive && !_draining && !_server->draining() && !_peerEnded;
  r.head = head.methodLength == 4 && memcmp(head.method, "HEAD", 4) == 0;
  r.minorVersion = head.minorVersion;
  r.framing = head.framing;
  r.startedAt = nowOf(_task);
  if (_server->hasAccessCallback()) {
    // Copied because the head points into the input buffer, which is reused or erased after this
    // call.
    r.method.assign(head.method, head.methodLength);
    r.target.assign(head.target, head.targetLength);
  }
  if (head.framing == BodyFraming::kLength) {
    // Refused before a byte of the body is read. A chunked body declares no size, so its decoder
    // gets the limit and feedBody() reports the excess.
    if (head.contentLength > options.maxBodySize) {
      refuse(413);
      return;
    }
    r.remaining = head.contentLength;
    r.bodyDone = false;
  } else if (head.framing == BodyFraming::kChunked) {
    r.chunked.reset(new ChunkedDecoder(options.maxBodySize));
    r.bodyDone = false;
  }
  r.expectContinue = head.expectContinue && !r.bodyDone;
  bool upgrade = false;
  for (size_t i = 0; i < head.headerCount; ++i) {
    const HttpHeader& h = head.headers[i];
    if (options.compress &&
        equalsLower(h.name, h.nameLength, "accept-encoding")) {
      r.coding = chooseCoding(h.value, h.valueLength);
    } else if (equalsLower(h.name, h.nameLength, "sec-websocket-key")) {
      r.webSocketKey.assign(h.value, h.valueLength);
    } else if (equalsLower(h.name, h.nameLength, "sec-websocket-protocol")) {
      // Repeated header lines are joined as one list: "chat" and then "other" become "chat,
      // other".
      if (!r.webSocketProtocols.empty()) r.webSocketProtocols += ", ";
      r.webSocketProtocols.append(h.value, h.valueLength);
    } else if (equalsLower(h.name, h.nameLength, "sec-websocket-extensions")) {
      if (!r.webSocketExtensions.empty()) r.webSocketExtensions += ", ";
      r.webSocketExtensions.append(h.value, h.valueLength);
    } else if (equalsLower(h.name, h.nameLength, "sec-websocket-version")) {
      upgrade = equalsLower(h.value, h.valueLength, "13");
    }
  }
  // Every condition must hold: version 13, the upgrade headers, HTTP/1.1, GET, a key and no body.
  // Otherwise the flag stays false.
  r.webSocketOffer =
      upgrade && head.connectionUpgrade && head.upgrade != nullptr &&
      equalsLower(head.upgrade, head.upgradeLength, "websocket") &&
      head.minorVersion == 1 && r.bodyDone && !r.webSocketKey.empty() &&
      head.methodLength == 3 && memcmp(head.method, "GET", 3) == 0;
  if (head.targetLength == 1 && head.target[0] == '*') {
    // OPTIONS * asks about the server as a whole (no other method may
    // have this target).
    r.answered = true;
    startRecord(200);
    AnswerHead answer(options.maxAnswerFields, options.maxAnswerHeadSize);
    answer.start(200, static_cast<int64_t>(time(nullptr)));
    answer.add("Allow", 5, options.allow.data(), options.allow.size());
    r.headQueued = true;
    queueHead(200, &answer.bytes(), 0, nullptr, false);
    answerHanded();
    return;
  }
  if (!r.bodyDone) {
    // The wait for the body is set up before dispatch(), which comes last, once all fields of the
    // request are in place.
    _readWait = ReadWait::kBody;
    _readDeadline = nowOf(_task) + options.bodyTimeout;
  }
  dispatch(base, head);
}

size_t HttpConnection::feedBody(char* data, size_t length) {
  Request& r = _request;
  if (r.framing == BodyFraming::kLength) {
    // Takes no more than this request's share: with 10 bytes remaining and 25 at hand, 10 are
    // taken and the other 15 belong to the next request.
    size_t take =
        r.remaining < length ? static_cast<size_t>(r.remaining) : length;
    r.remaining -= take;
    bodyBytes(data, take);
    if (r.remaining == 0) bodyEnded();
    return take;
  }
  size_t produced = 0;
  // Decodes in place: the payload overwrites the framing at the front of the same buffer, and
  // produced says how much of it there is.
  ssize_t result = r.chunked->decode(data, length, data, &produced);
  if (produced > 0) bodyBytes(data, produced);
  if (result == -1) {
    int status = r.chunked->status();
    bodyFailed(status, status == 413 ? "EMSGSIZE" : "EPROTO",
               status == 413 ? "the body is larger than the server takes"
                             : "the body's chunked framing is faulty");
    // Once the framing is lost the rest cannot be split into requests, so it all counts as used.
    return length;
  }
  if (result >= 0) {
    bodyEnded();
    return static_cast<size_t>(result);
  }
  return length;
}

void HttpConnection::bodyBytes(const char* data, size_t length) {
  if (_readWait == ReadWait::kBody) {
    // Each piece starts the timeout afresh, so it limits the pause between pieces and not the
    // whole upload.
    _readDeadline = nowOf(_task) + _server->options().bodyTimeout;
  }
  if (_body != nullptr && length > 0) _body->push(data, length);
}

void HttpConnection::bodyEnded() {
  _request.bodyDone = true;
  _request.expectContinue = false;
  if (_readWait == ReadWait::kBody) {
    _readWait = ReadWait::kNone;
    _readDeadline = 0;
  }
  if (_body != nullptr) _body->end();
  // bodyDone is set by now, so this call starts the answer's time, which did not run while the
  // handler waited for the body.
  if (_awaitingAnswer) awaitScript(true);
  // Last, because finishRequest() may replace _request. It is needed when the answer was complete
  // before the body.
  if (_request.answerDone) finishRequest();
}

void HttpConnection::bodyFailed(int status, const char* code,
                                const char* message) {
  Request& r = _request;
  r.bodyDone = true;
  r.bodyFailed = true;
  r.keepAlive = false;
  if (_readWait == ReadWait::kBody) {
    _readWait = ReadWait::kNone;
    _readDeadline = 0;
  }
  // The body learns of the error first, so waiting and later reads reject with it. An unanswered
  // request is then refused; an answer already begun is not replaced.
  if (_body != nullptr) _body->fail(code, message);
  if (!r.answered) {
    refuse(status);
  } else if (r.answerDone) {
    finishRequest();
  }
}

void HttpConnection::settleBody() {
  if (_body != nullptr && !_aborted) _body->settle();
}

void HttpConnection::bodyStarted() {
  // The interim answer goes out when script first asks for the body, at most once, and not after a
  // final answer or once the body is in.
  if (_request.expectContinue && !_request.continueSent && !_request.answered) {
    sendContinue();
  }
}

void HttpConnection::bodyDrained() {
  updatePoll();
  updateTimer();
}

void HttpConnection::bodyGone() { _body = nullptr; }

// Called when both the body and the answer are done. A body that has ended can still be read by
// script; detach() just cuts its link to this connection.
void HttpConnection::finishRequest() {
  if (_body != nullptr) {
    HttpBody* body = _body;
    _body = nullptr;
    body->detach("ECONNRESET", "the request is over");
  }
  if (!_request.keepAlive) {
    closeAfterOutput();
    return;
  }
  nextRequest();
}

void HttpConnection::nextRequest() {
  _phase = Phase::kIdle;
  _request = Request();
  // The keep-alive time starts only when nothing is left to parse or to send.
  if (_input.empty() && _out.empty()) {
    _readWait = ReadWait::kKeepAlive;
    _readDeadline = nowOf(_task) + _server->options().keepAliveTimeout;
  }
  // Requests that arrived during the last one are taken up here. From inside consume() this merely
  // asks for another round.
  consumeInput();
  updatePoll();
  updateTimer();
}

void HttpConnection::refuse(int status) {
  Request& r = _request;
  // A head that could not be parsed or never came whole has no request yet. One is made here so
  // that the refusal is numbered and recorded like any other answer.
  if (_phase != Phase::kRequest) {
    _phase = Phase::kRequest;
    r = Request();
    r.sequence = ++_sequence;
  }
  r.keepAlive = false;
  if (r.answered) {
    // An answer is on its way already; the connection closes after it.
    if (r.answerDone) closeAfterOutput();
    return;
  }
  r.answered = true;
  // The rest of the body will not be read as such; keepAlive is already false, so the connection
  // closes after this answer.
  r.bodyDone = true;
  _readWait = ReadWait::kNone;
  _readDeadline = 0;
  const HttpServerOptions& options = _server->options();
  startRecord(status);
  AnswerHead head(options.maxAnswerFields, options.maxAnswerHeadSize);
  head.start(status, static_cast<int64_t>(time(nullptr)));
  head.add("Content-Type", 12, "text/plain; charset=utf-8", 25);
  std::string body = std::to_string(status) + " " + reasonPhrase(status) + "\n";
  r.headQueued = true;
  // The body's size is given even for HEAD, but its bytes are queued only for other methods.
  queueHead(status, &head.bytes(), body.size(), nullptr, false);
  if (!r.head) queueBytes(&body);
  answerHanded();
}
