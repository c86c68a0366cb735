/*
 * Runs one WebSocket connection after its upgrade and the script object that stands for it. Bytes
 * enter through receive(), which cuts them into frames; finishFrame() answers control frames or,
 * on a final data frame, has finishMessage() check and convert the message and deliver() call the
 * script. Output from script, pongs and closes alike meets in sendFrame(). The flags _closeSent
 * and _closeReceived decide what may still be sent or read, and _waiting stops the reading while a
 * handler's promise is open. Session and script object point at each other, so whichever goes
 * first must clear the other's pointer.
 */
#include "http/WebSocketSession.h"

#include <cstring>

#include "base/Bytes.h"
#include "base/Errors.h"
#include "base/Strings.h"
#include "http/HttpConnection.h"
#include "http/HttpServer.h"
#include "http/HttpText.h"
#include "runtime/CallbackScope.h"

namespace {

// Messages shorter than this go out uncompressed.
constexpr size_t kMinDeflate = 128;

// Checks a whole text in one call: the decoder starts with nothing pending and gets false where
// receive() passes true for text that may go on. The decoded characters are thrown away; only the
// verdict counts.
bool isUtf8(const char* data, size_t length) {
  Utf8Decoder decoder(true, 0);
  std::u16string scratch;
  return decoder.decode(reinterpret_cast<const uint8_t*>(data), length, false,
                        &scratch);
}

}  // namespace

// ---- the session
// ----------------------------------------------------------------

WebSocketSession::WebSocketSession(HttpConnection* connection,
                                   uint64_t maxMessage)
    : _connection(connection),
      _task(connection->task()),
      _maxMessage(maxMessage) {}

// Handlers are looked up once, here, so a function put on the object later is not called. A
// property that is missing or no function leaves its slot empty, which the callers test for; a
// getter that throws makes the whole start fail with null.
std::unique_ptr<WebSocketSession> WebSocketSession::start(
    HttpConnection* connection, v8::Local<v8::Object> handlers,
    const std::string& protocol, const DeflateAgreement& deflate) {
  Task* task = connection->task();
  v8::Isolate* isolate = task->isolate();
  v8::Local<v8::Context> context = task->context();
  // The constructor is private, which std::make_unique could not reach, hence the plain new.
  std::unique_ptr<WebSocketSession> session(new WebSocketSession(
      connection, connection->server()->options().maxMessageSize));
  session->_deflate = deflate.agreed;
  session->_serverWindowBits = deflate.serverWindowBits;
  session->_handlers.Reset(isolate, handlers);
  struct {
    const char* name;
    v8::Global<v8::Function>* slot;
  } callbacks[] = {
      {"onOpen", &session->_onOpen},
      {"onMessage", &session->_onMessage},
      {"onClose", &session->_onClose},
      {"onDrain", &session->_onDrain},
  };
  for (const auto& callback : callbacks) {
    v8::Local<v8::Value> value;
    if (!handlers->Get(context, newKey(isolate, callback.name)).ToLocal(&value))
      return nullptr;
    if (value->IsFunction())
      callback.slot->Reset(isolate, value.As<v8::Function>());
  }
  // Made last among the steps that can fail: on the earlier returns _socket is still null and the
  // session's destructor has nothing to release.
  WebSocket* socket = WebSocket::make(task, session.get());
  if (socket == nullptr) return nullptr;
  socket->_protocol = protocol;
  socket->_extensions = deflate.agreed ? deflate.answer : "";
  socket->_remoteAddress = connection->remoteAddress();
  socket->_remotePort = connection->remotePort();
  // The script object keeps its first hold while the connection is open.
  session->_socket = socket;
  return session;
}

// Does something only if connectionClosed() or socketGone() has not already cleared _socket. The
// back pointer is cleared before the release because script may still hold the object, and its
// methods test _session for null.
WebSocketSession::~WebSocketSession() {
  if (_socket != nullptr) {
    WebSocket* socket = _socket;
    _socket = nullptr;
    socket->_session = nullptr;
    socket->release();
  }
}

void WebSocketSession::callHandler(const v8::Global<v8::Function>& handler,
                                   int argc, v8::Local<v8::Value>* argv) {
  if (handler.IsEmpty() || !_task->hasContext()) return;
  v8::Isolate* isolate = _task->isolate();
  v8::TryCatch tryCatch(isolate);
  v8::Local<v8::Value> result;
  // Fetched before the call, since the handler may end the connection and connectionClosed() then
  // sets _connection to null. The error is still reported through this pointer.
  HttpServer* server = _connection != nullptr ? _connection->server() : nullptr;
  if (!handler.Get(isolate)
           ->Call(_task->context(), _handlers.Get(isolate), argc, argv)
           .ToLocal(&result)) {
    // A terminated script is left unreported: it has no exception of its own to pass on.
    if (tryCatch.HasCaught() && !tryCatch.HasTerminated() &&
        server != nullptr) {
      v8::Local<v8::Value> exception = tryCatch.Exception();
      tryCatch.Reset();
      server->reportError(exception);
    }
  }
}

void WebSocketSession::opened() {
  if (_socket == nullptr) return;
  v8::Local<v8::Value> argv[] = {_socket->_object.Get(_task->isolate())};
  callHandler(_onOpen, 1, argv);
}

// Each turn of the loop either reads a head or takes a piece of payload, so a frame may be spread
// over many calls. The loop's conditions are tested again after every frame because finishFrame()
// can run script that ends the connection or returns a promise. After a refusal the full length is
// returned, which discards the rest.
size_t WebSocketSession::receive(char* data, size_t length) {
  size_t at = 0;
  while (at < length && _connection != nullptr && !_waiting) {
    // Nothing the client sends after its close (or after a refusal) counts.
    if (_closeReceived) return length;
    if (!_inFrame) {
      // Copies up to a full head's worth without knowing how long this head is. Payload bytes
      // caught in the copy do no harm, as they are read again from data.
      size_t take = kMaxFrameHead - _headHave;
      if (take > length - at) take = length - at;
      memcpy(_headBytes + _headHave, data + at, take);
      FrameHead head;
      ssize_t used = parseFrameHead(_headBytes, _headHave + take, _deflate,
                                    _maxMessage, &head);
      // Partial even with these bytes added. A complete head fits in kMaxFrameHead, so this
      // happens only when data has run out, and the loop ends here.
      if (used == -2) {
        _headHave += take;
        at += take;
        continue;
      }
      if (used == -1) {
        fail(head.closeCode);
        return length;
      }
      // Only the part of the head that came from this buffer is skipped. With 1 byte kept from
      // before and a 6-byte head, used is 6 and at moves by 5. The difference is positive because
      // the kept bytes alone were found partial.
      at += static_cast<size_t>(used) - _headHave;
      _headHave = 0;
      _frame = head;
      _frameDone = 0;
      _inFrame = true;
      // Opcodes from 8 up, the control frames, have this bit set. They leave the message fields
      // alone, so a ping between two fragments does not disturb the message being gathered.
      bool control = (head.opcode & 0x08) != 0;
      if (!control) {
        // A continuation belongs to a message begun; a new message waits
        // until the last one has ended.
        if ((head.opcode == kWsContinuation) != _inMessage) {
          fail(kWsProtocolError);
          return length;
        }
        if (head.opcode != kWsContinuation) {
          _inMessage = true;
          _messageText = head.opcode == kWsText;
          _messageCompressed = head.compressed;
          _message.clear();
          _utf8Pending = 0;
        }
        // Written as a subtraction so that a huge length cannot wrap a sum. It cannot go below
        // zero, as each frame passes this test before its bytes are appended. With a limit of 100
        // and 60 bytes gathered, a frame of 41 is refused. For a compressed message this counts
        // packed bytes; the inflater applies the limit to the result.
        if (head.length > _maxMessage - _message.size()) {
          fail(kWsTooBig);
          return length;
        }
      } else {
        _control.clear();
      }
      // An empty frame is finished here because the payload branch needs at least one more byte:
      // an empty ping at the end of the buffer would otherwise go unanswered until the client sent
      // something else.
      if (head.length == 0) {
        _inFrame = false;
        finishFrame();
      }
      continue;
    }
    uint64_t left = _frame.length - _frameDone;
    size_t take = left < length - at ? static_cast<size_t>(left) : length - at;
    char* payload = data + at;
    // The mask repeats every 4 bytes counted from the payload's start, not the buffer's. When 5
    // bytes came earlier, this piece starts with mask[1], which is why _frameDone is passed and
    // advanced only afterwards.
    unmaskPayload(payload, take, _frame.mask, _frameDone);
    if ((_frame.opcode & 0x08) != 0) {
      _control.append(payload, take);
    } else {
      // Compressed text cannot be judged before it is inflated, so finishMessage() checks that
      // kind.
      if (_messageText && !_messageCompressed) {
        // Text is checked as it comes: a bad byte closes at once.
        _utf8Scratch.clear();
        // A new decoder picks up where the last piece stopped. If C3 ends one piece and A9 begins
        // the next, _utf8Pending carries the C3 across, even over a frame boundary; it is reset
        // only when a new message begins.
        Utf8Decoder decoder(true, _utf8Pending);
        if (!decoder.decode(reinterpret_cast<const uint8_t*>(payload), take,
                            true, &_utf8Scratch)) {
          fail(kWsInvalidData);
          return length;
        }
        _utf8Pending = decoder.pending();
      }
      _message.append(payload, take);
    }
    _frameDone += take;
    at += take;
    if (_frameDone == _frame.length) {
      _inFrame = false;
      finishFrame();
    }
  }
  // Less than length when a promise stopped the loop or the connection went away. In the first
  // case the remaining bytes are still masked and unread, and must be handed in again once reading
  // resumes.
  return at;
}

void WebSocketSession::finishFrame() {
  switch (_frame.opcode) {
    case kWsPing:
      // No frame may follow a close frame, so a ping that arrives after ours gets no pong.
      if (!_closeSent)
        sendFrame(kWsPong, _control.data(), _control.size(), false);
      return;
    case kWsPong:
      return;
    case kWsClose:
      handleClose();
      return;
    default:
      // A fragment that is not final just stays in _message until a continuation with fin arrives.
      if (_frame.fin) finishMessage();
  }
}

void WebSocketSession::finishMessage() {
  _inMessage = false;
  std::string inflated;
  // Points at whichever buffer holds the plain payload: _message itself or, for a compressed
  // message, the local inflated. It must not be used once _message is emptied below.
  std::string* bytes = &_message;
  if (_messageCompressed) {
    switch (_inflater.inflate(_message.data(), _message.size(), _maxMessage,
                              &inflated)) {
      case MessageInflater::kInflated:
        break;
      case MessageInflater::kTooBig:
        return fail(kWsTooBig);
      case MessageInflater::kCorrupt:
        return fail(kWsInvalidData);
    }
    bytes = &inflated;
    if (_messageText && !isUtf8(bytes->data(), bytes->size()))
      return fail(kWsInvalidData);
  } else if (_messageText) {
    // A character left cut at the end.
    if (_utf8Pending != 0) return fail(kWsInvalidData);
  }
  v8::Isolate* isolate = _task->isolate();
  // Frees this message's handles on return; one receive() call may deliver many messages.
  v8::HandleScope handles(isolate);
  v8::Local<v8::Value> message;
  if (_messageText) {
    v8::Local<v8::String> text;
    if (!newUtf8String(isolate, bytes->data(), bytes->size()).ToLocal(&text)) {
      return fail(kWsTooBig);
    }
    message = text;
  } else {
    message = newUint8ArrayCopy(isolate, bytes->data(), bytes->size());
    if (message.IsEmpty()) return fail(kWsTooBig);
  }
  // The swap gives the memory back, where clear() may keep the capacity of a large message for the
  // life of the connection. The script value is already built, so nothing needs the bytes during
  // the handler.
  std::string().swap(_message);
  deliver(message);
}

void WebSocketSession::deliver(v8::Local<v8::Value> message) {
  if (_onMessage.IsEmpty() || _socket == nullptr || !_task->hasContext())
    return;
  v8::Isolate* isolate = _task->isolate();
  v8::Local<v8::Context> context = _task->context();
  // Kept in a local because the handler may end the connection, after which _connection is null.
  // For the same reason the promise is looked at only if _connection is still there.
  HttpServer* server = _connection->server();
  v8::Local<v8::Value> argv[] = {_socket->_object.Get(isolate), message};
  v8::TryCatch tryCatch(isolate);
  v8::Local<v8::Value> result;
  if (!_onMessage.Get(isolate)
           ->Call(context, _handlers.Get(isolate), 2, argv)
           .ToLocal(&result)) {
    if (tryCatch.HasCaught() && !tryCatch.HasTerminated()) {
      v8::Local<v8::Value> exception = tryCatch.Exception();
      tryCatch.Reset();
      server->reportError(exception);
    }
    return;
  }
  if (!result->IsPromise() || _connection == nullptr) return;
  // The next message waits until the handler is done with this one.
  v8::Local<v8::Promise> promise = result.As<v8::Promise>();
  _waiting = true;
  // The tag has room for 21 bits of the count, so the comparison in onMessageDone() masks the same
  // way. After 0x1fffff the masked value goes on with 0 while _waitSequence itself keeps counting.
  uint32_t sequence = ++_waitSequence & 0x1fffff;
  v8::Local<v8::Value> tag = _connection->reactionTag(sequence);
  v8::Local<v8::Function> done;
  v8::Local<v8::Function> failed;
  if (!v8::Function::New(context, onMessageDone, tag).ToLocal(&done) ||
      !v8::Function::New(context, onMessageFailed, tag).ToLocal(&failed) ||
      promise->Then(context, done, failed).IsEmpty()) {
    // Without the reactions nobody would clear _waiting, and the session would never read again.
    _waiting = false;
    return;
  }
  _connection->pauseReading(true);
}

// May run long after the message, so the connection is found through the tag and may be gone. The
// sequence must match the wait in progress; otherwise an old promise could resume reading that a
// newer one holds back.
void WebSocketSession::onMessageDone(
    const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::HandleScope scope(info.GetIsolate());
  uint32_t sequence;
  HttpConnection* connection = HttpConnection::fromTag(info, &sequence);
  if (connection == nullptr || connection->webSocket() == nullptr) return;
  WebSocketSession* self = connection->webSocket();
  if (!self->_waiting || (self->_waitSequence & 0x1fffff) != sequence) return;
  self->_waiting = false;
  connection->pauseReading(false);
}

void WebSocketSession::onMessageFailed(
    const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::HandleScope scope(info.GetIsolate());
  uint32_t sequence;
  HttpConnection* connection = HttpConnection::fromTag(info, &sequence);
  if (connection == nullptr) return;
  // Reported as a handler's error; the messages go on.
  connection->server()->reportError(info[0]);
  // Resumes through the same checks as a fulfilled promise, looking the connection up anew from
  // the tag after the report.
  onMessageDone(info);
}

// The payload is either empty, which counts as 1005, or a 2-byte code followed by a UTF-8 reason.
// A single byte is half a code and is refused.
void WebSocketSession::handleClose() {
  uint16_t code = kWsNoStatus;
  std::string reason;
  if (_control.size() == 1) return fail(kWsProtocolError);
  if (_control.size() >= 2) {
    // High byte first: 03 E8 gives 1000. The casts matter where char is signed: E8 would widen to
    // a negative number and turn the result into FFE8.
    code =
        static_cast<uint16_t>((static_cast<unsigned char>(_control[0]) << 8) |
                              static_cast<unsigned char>(_control[1]));
    if (!isValidCloseCode(code)) return fail(kWsProtocolError);
    reason = _control.substr(2);
    if (!isUtf8(reason.data(), reason.size())) return fail(kWsInvalidData);
  }
  _closeReceived = true;
  // Answered with the same code (an empty close for none), unless ours
  // went first and this is the answer.
  if (!_closeSent) sendClose(code, "");
  notifyClosed(code, reason);
  if (_connection != nullptr) _connection->closeAfterOutput();
}

// Sets _closeReceived although no close frame came: receive() then ignores whatever follows and
// state() says closed. If our close frame has already gone out, no second one is sent, but onClose
// still gets this code unless it was told before.
void WebSocketSession::fail(uint16_t code) {
  _frame.closeCode = code;
  if (!_closeSent) sendClose(code, "");
  _closeReceived = true;
  notifyClosed(code, "");
  if (_connection != nullptr) _connection->closeAfterOutput();
}

void WebSocketSession::sendFrame(uint8_t opcode, const char* data,
                                 size_t length, bool compressed) {
  if (_connection == nullptr) return;
  std::string frame;
  // A server head takes at most 10 bytes: 2, plus 8 for a 64-bit length, with no mask. One
  // allocation then serves head and payload. Each frame is sent as final, so messages going out
  // are never split.
  frame.reserve(length + 10);
  appendFrameHead(&frame, opcode, true, compressed, length);
  frame.append(data, length);
  _connection->sendRaw(&frame);
}

void WebSocketSession::sendClose(uint16_t code, const std::string& reason) {
  // Set before anything is written, so that from here on send(), ping() and a second close() do
  // nothing.
  _closeSent = true;
  std::string payload;
  // 1005 stands for a close without a code and may not appear on the wire, so the payload stays
  // empty and any reason is dropped with it.
  if (code != kWsNoStatus) {
    payload += static_cast<char>(code >> 8);
    payload += static_cast<char>(code & 0xff);
    payload += reason;
  }
  sendFrame(kWsClose, payload.data(), payload.size(), false);
}

void WebSocketSession::notifyClosed(uint16_t code, const std::string& reason) {
  if (_notified) return;
  // Set before the checks below, so a call that finds no handler or context also uses up the one
  // notification.
  _notified = true;
  HttpPart* part = _task->findPart<HttpPart>();
  if (part == nullptr || _onClose.IsEmpty() || _socket == nullptr ||
      !_task->hasContext())
    return;
  // On a later turn: the connection may be ending while script calls into
  // it, and the handler may close the server.
  v8::Isolate* isolate = _task->isolate();
  struct Closed {
    v8::Global<v8::Function> onClose;
    v8::Global<v8::Object> handlers;
    v8::Global<v8::Object> socket;
    uint16_t code;
    std::string reason;
  };
  // The callback gets its own handles because connectionClosed() resets the session's, and the
  // session may be destroyed before the later turn. It captures the task, not this. A v8::Global
  // cannot be copied; the shared pointer lets the lambda be.
  auto closed = std::make_shared<Closed>();
  closed->onClose.Reset(isolate, _onClose.Get(isolate));
  closed->handlers.Reset(isolate, _handlers.Get(isolate));
  closed->socket.Reset(isolate, _socket->_object.Get(isolate));
  closed->code = code;
  closed->reason = reason;
  Task* task = _task;
  part->later([task, closed]() {
    v8::Isolate* isolate = task->isolate();
    v8::Local<v8::String> reason;
    if (!newUtf8String(isolate, closed->reason.data(), closed->reason.size())
             .ToLocal(&reason)) {
      return;
    }
    v8::Local<v8::Value> argv[] = {closed->socket.Get(isolate),
                                   v8::Integer::New(isolate, closed->code),
                                   reason};
    closed->onClose.Get(isolate)
        ->Call(task->context(), closed->handlers.Get(isolate), 3, argv)
        .IsEmpty();
  });
}

void WebSocketSession::connectionClosed() {
  // Must come first: it reads the handlers and the socket that the lines below let go. It has no
  // effect if handleClose() or fail() has already notified; a connection lost without a close
  // frame gives 1006.
  notifyClosed(_closeReceived ? kWsNormal : kWsAbnormal, "");
  _connection = nullptr;
  if (_socket != nullptr) {
    WebSocket* socket = _socket;
    _socket = nullptr;
    socket->_session = nullptr;
    socket->release();
  }
  _onOpen.Reset();
  _onMessage.Reset();
  _onClose.Reset();
  _onDrain.Reset();
  _handlers.Reset();
}

// Only forgets the pointer, with no release(), because the script object deletes itself right
// after this call.
void WebSocketSession::socketGone() { _socket = nullptr; }

void WebSocketSession::drained() {
  if (!_wantDrain || _socket == nullptr ||
      bufferedAmount() >= HttpConnection::kWindow)
    return;
  // Cleared before the handler runs, so a send() inside it that fills the window again can ask for
  // another onDrain.
  _wantDrain = false;
  v8::Local<v8::Value> argv[] = {_socket->_object.Get(_task->isolate())};
  callHandler(_onDrain, 1, argv);
}

// False does not always mean the message was dropped. On a closed session nothing is sent, but
// with a full window the message is already queued and the result only asks the script to wait for
// onDrain.
bool WebSocketSession::send(const char* data, size_t length, bool text) {
  if (_closeSent || _connection == nullptr) return false;
  uint8_t opcode = text ? kWsText : kWsBinary;
  if (_deflate && length >= kMinDeflate) {
    // Created on the first message long enough to deflate, so a connection that sends only short
    // ones never pays for it.
    if (!_deflater) _deflater.reset(new MessageDeflater(_serverWindowBits));
    std::string packed;
    if (_deflater->deflate(data, length, &packed)) {
      sendFrame(opcode, packed.data(), packed.size(), true);
    } else {
      // Compression is marked per message, so one that fails to deflate can go out plain even
      // though the extension was agreed.
      sendFrame(opcode, data, length, false);
    }
  } else {
    sendFrame(opcode, data, length, false);
  }
  bool room = bufferedAmount() < HttpConnection::kWindow;
  if (!room) _wantDrain = true;
  return room;
}

// Does not call onClose itself. Normally the client's close frame is awaited; handleClose() then
// sees _closeSent, sends nothing more and notifies with the client's code and reason.
void WebSocketSession::close(uint16_t code, const std::string& reason) {
  if (_closeSent || _connection == nullptr) return;
  sendClose(code, reason);
  if (_closeReceived) {
    _connection->closeAfterOutput();
  } else {
    _connection->awaitClose();
  }
}

void WebSocketSession::ping(const char* data, size_t length) {
  if (_closeSent) return;
  sendFrame(kWsPing, data, length, false);
}

size_t WebSocketSession::bufferedAmount() const {
  return _connection != nullptr ? _connection->queuedBytes() : 0;
}

const char* WebSocketSession::state() const {
  // A lost connection counts as closed whether or not close frames were exchanged.
  if (_connection == nullptr || (_closeSent && _closeReceived)) return "closed";
  return _closeSent || _closeReceived ? "closing" : "open";
}

// ---- the script object
// ---------------------------------------------------------

WebSocket* WebSocket::make(Task* task, WebSocketSession* session) {
  static const ScriptMethod kMethods[] = {
      {"send", method<send>},
      {"close", method<close>},
      {"ping", method<ping>},
  };
  static const ScriptProperty kProperties[] = {
      {"protocol", method<protocol>},
      {"extensions", method<extensions>},
      {"bufferedAmount", method<bufferedAmount>},
      {"readyState", method<readyState>},
      {"remoteAddress", method<remoteAddress>},
      {"remotePort", method<remotePort>},
  };
  WebSocket* socket = new WebSocket(task);
  if (socket->wrap(kMethods, kProperties).IsEmpty()) {
    socket->release();
    return nullptr;
  }
  // Set only after wrapping succeeded, so an object given up above never points at a session.
  socket->_session = session;
  return socket;
}

WebSocket::~WebSocket() {}

void WebSocket::onCollected() { delete this; }

void WebSocket::onTaskEnd() {
  // The session's hold goes with the task.
  if (_session != nullptr) _session->socketGone();
  delete this;
}

// The argument is checked before the session, so a wrong type throws even on a closed socket,
// while a valid one just gives false. Bytes are passed on without a copy here; sendFrame() or the
// deflater reads them before the call returns.
void WebSocket::send(WebSocket* self,
                     const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  std::string bytes;
  ByteView view;
  bool text = info[0]->IsString();
  if (text) {
    utf8Bytes(isolate, info[0].As<v8::String>(), &bytes);
  } else if (!view.set(info[0])) {
    throwError(isolate, "WebSocket: send() takes a string or bytes",
               ErrorKind::kTypeError);
    return;
  }
  if (self->_session == nullptr) {
    info.GetReturnValue().Set(false);
    return;
  }
  bool room = text ? self->_session->send(bytes.data(), bytes.size(), true)
                   : self->_session->send(view._data, view._length, false);
  info.GetReturnValue().Set(room);
}

void WebSocket::close(WebSocket* self,
                      const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  uint16_t code = kWsNormal;
  if (!info[0]->IsUndefined()) {
    double number = info[0]->IsNumber() ? info[0].As<v8::Number>()->Value() : 0;
    // Anything but a number becomes 0 and fails the range test. That test comes first so that NaN
    // or a huge value never reaches the cast to int, where it would be undefined. The second test
    // refuses fractions: 3000.5 becomes 3000 and differs.
    if (!(number == 1000 || (number >= 3000 && number <= 4999)) ||
        number != static_cast<double>(static_cast<int>(number))) {
      throwError(isolate,
                 "WebSocket: the close code must be 1000 or from 3000 to 4999",
                 ErrorKind::kRangeError);
      return;
    }
    code = static_cast<uint16_t>(number);
  }
  std::string reason;
  if (!info[1]->IsUndefined()) {
    if (!info[1]->IsString()) {
      throwError(isolate, "WebSocket: the close reason must be a string",
                 ErrorKind::kTypeError);
      return;
    }
    utf8Bytes(isolate, info[1].As<v8::String>(), &reason);
    // A control frame carries 125 bytes and the code takes 2 of them. The limit counts UTF-8
    // bytes, not characters: 62 characters of two bytes each make 124 and are refused.
    if (reason.size() > 123) {
      throwError(isolate,
                 "WebSocket: the close reason is longer than 123 bytes",
                 ErrorKind::kRangeError);
      return;
    }
  }
  if (self->_session != nullptr) self->_session->close(code, reason);
}

void WebSocket::ping(WebSocket* self,
                     const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  std::string bytes;
  ByteView view;
  if (info[0]->IsString()) {
    utf8Bytes(isolate, info[0].As<v8::String>(), &bytes);
  } else if (view.set(info[0])) {
    // An argument left out is accepted too: bytes stays empty and the ping goes out without a
    // payload.
    bytes.assign(view._data, view._length);
  } else if (!info[0]->IsUndefined()) {
    throwError(isolate, "WebSocket: ping() takes a string or bytes",
               ErrorKind::kTypeError);
    return;
  }
  if (bytes.size() > 125) {
    throwError(isolate, "WebSocket: a ping carries at most 125 bytes",
               ErrorKind::kRangeError);
    return;
  }
  if (self->_session != nullptr)
    self->_session->ping(bytes.data(), bytes.size());
}

void WebSocket::protocol(WebSocket* self,
                         const v8::FunctionCallbackInfo<v8::Value>& info) {
  info.GetReturnValue().Set(
      newUtf8String(info.GetIsolate(), self->_protocol.c_str()));
}

void WebSocket::extensions(WebSocket* self,
                           const v8::FunctionCallbackInfo<v8::Value>& info) {
  info.GetReturnValue().Set(
      newUtf8String(info.GetIsolate(), self->_extensions.c_str()));
}

void WebSocket::bufferedAmount(
    WebSocket* self, const v8::FunctionCallbackInfo<v8::Value>& info) {
  size_t amount =
      self->_session != nullptr ? self->_session->bufferedAmount() : 0;
  // Passed as a double because a size_t may exceed the 32-bit integers the return value takes
  // directly; it is exact up to 2^53.
  info.GetReturnValue().Set(static_cast<double>(amount));
}

void WebSocket::readyState(WebSocket* self,
                           const v8::FunctionCallbackInfo<v8::Value>& info) {
  // The session clears _session when the connection ends, so a socket the script still holds reads
  // as closed from then on.
  const char* state =
      self->_session != nullptr ? self->_session->state() : "closed";
  info.GetReturnValue().Set(newUtf8String(info.GetIsolate(), state));
}

void WebSocket::remoteAddress(WebSocket* self,
                              const v8::FunctionCallbackInfo<v8::Value>& info) {
  info.GetReturnValue().Set(
      newUtf8String(info.GetIsolate(), self->_remoteAddress.c_str()));
}

void WebSocket::remotePort(WebSocket* self,
                           const v8::FunctionCallbackInfo<v8::Value>& info) {
  info.GetReturnValue().Set(self->_remotePort);
}
