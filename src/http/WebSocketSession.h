// WebSocketSession: a connection after its upgrade, and WebSocket, the
// script object that stands for it (handed to the handlers the answer
// named: onOpen(ws), onMessage(ws, message), onClose(ws, code, reason),
// onDrain(ws)).
//
// Reading: frames are parsed as bytes arrive (a partial head waits in
// _headBytes), payloads unmasked in place; data frames gather into the
// message (fragments in order, control frames allowed between them), text
// checked as UTF-8 as it comes, compressed messages inflated once whole,
// within maxMessageSize. A message is handed to onMessage; when that
// returns a promise, the connection is not read until it settles. Pings
// are answered with pongs; a close frame is answered with one (its code
// echoed) and the connection closed after it.
//
// States: open -> closing (a close frame sent; the client's is awaited for
// a moment) -> closed (both sent, or the connection is gone). onClose is
// called once, on a later turn of the loop (the connection may end while
// script runs). A client that sends nothing for webSocketIdleTimeout is
// pinged half-way and closed at the end (the connection's timer).
//
// Who holds whom: the connection owns the session; the session holds the
// script object (one native hold) until it is closed, so a socket the
// script keeps no reference to still gets its messages. The script object
// points back at the session until then.
#pragma once

#include <v8.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/TextCodecs.h"
#include "http/WebSocketFrames.h"
#include "runtime/ScriptWrapped.h"

class HttpConnection;
class WebSocketSession;

class WebSocket : public ScriptWrapped<WebSocket> {
 public:
  static constexpr const void* kTag = nullptr;

  explicit WebSocket(Task* task) : ScriptWrapped<WebSocket>(task) {}
  ~WebSocket();

  void onCollected();
  void onTaskEnd();

  static WebSocket* make(Task* task, WebSocketSession* session);

  WebSocketSession* _session = nullptr;
  // What the script still reads once the connection is gone.
  std::string _protocol;
  std::string _extensions;
  std::string _remoteAddress;
  uint16_t _remotePort = 0;

 private:
  static void send(WebSocket* self,
                   const v8::FunctionCallbackInfo<v8::Value>& info);
  static void close(WebSocket* self,
                    const v8::FunctionCallbackInfo<v8::Value>& info);
  static void ping(WebSocket* self,
                   const v8::FunctionCallbackInfo<v8::Value>& info);
  static void protocol(WebSocket* self,
                       const v8::FunctionCallbackInfo<v8::Value>& info);
  static void extensions(WebSocket* self,
                         const v8::FunctionCallbackInfo<v8::Value>& info);
  static void bufferedAmount(WebSocket* self,
                             const v8::FunctionCallbackInfo<v8::Value>& info);
  static void readyState(WebSocket* self,
                         const v8::FunctionCallbackInfo<v8::Value>& info);
  static void remoteAddress(WebSocket* self,
                            const v8::FunctionCallbackInfo<v8::Value>& info);
  static void remotePort(WebSocket* self,
                         const v8::FunctionCallbackInfo<v8::Value>& info);
};

class WebSocketSession {
 public:
  // The connection after its 101; handlers is the answer's webSocket
  // object. Null when the script object could not be made.
  static std::unique_ptr<WebSocketSession> start(
      HttpConnection* connection, v8::Local<v8::Object> handlers,
      const std::string& protocol, const DeflateAgreement& deflate);
  ~WebSocketSession();

  // Calls onOpen.
  void opened();
  // Takes bytes of the client's frames; returns how many (fewer when a
  // message waits for its handler's promise).
  size_t receive(char* data, size_t length);
  // The connection ends (no script may run here).
  void connectionClosed();
  // The output drained below the window after a send said to wait.
  void drained();

  // From the script object.
  bool send(const char* data, size_t length, bool text);
  // Sends a close frame with code and reason (already checked).
  void close(uint16_t code, const std::string& reason);
  void ping(const char* data, size_t length);
  size_t bufferedAmount() const;
  const char* state() const;

  // The script object is gone with the task.
  void socketGone();

  // A handler's promise settled: reading goes on (a rejection is
  // reported first).
  static void onMessageDone(const v8::FunctionCallbackInfo<v8::Value>& info);
  static void onMessageFailed(const v8::FunctionCallbackInfo<v8::Value>& info);

 private:
  WebSocketSession(HttpConnection* connection, uint64_t maxMessage);

  void finishFrame();
  void finishMessage();
  void deliver(v8::Local<v8::Value> message);
  void handleClose();
  // Refuses what the client sent: a close frame with code, then the end.
  void fail(uint16_t code);
  void sendFrame(uint8_t opcode, const char* data, size_t length,
                 bool compressed);
  void sendClose(uint16_t code, const std::string& reason);
  // Tells onClose once.
  void notifyClosed(uint16_t code, const std::string& reason);
  void callHandler(const v8::Global<v8::Function>& handler, int argc,
                   v8::Local<v8::Value>* argv);

  HttpConnection* _connection;
  Task* _task;
  WebSocket* _socket = nullptr;
  v8::Global<v8::Object> _handlers;
  v8::Global<v8::Function> _onOpen;
  v8::Global<v8::Function> _onMessage;
  v8::Global<v8::Function> _onClose;
  v8::Global<v8::Function> _onDrain;
  uint64_t _maxMessage;

  bool _deflate = false;
  MessageInflater _inflater;
  std::unique_ptr<MessageDeflater> _deflater;
  int _serverWindowBits = 15;

  // The frame being read.
  char _headBytes[kMaxFrameHead];
  size_t _headHave = 0;
  bool _inFrame = false;
  FrameHead _frame;
  uint64_t _frameDone = 0;
  std::string _control;
  // The message being gathered.
  bool _inMessage = false;
  bool _messageText = false;
  bool _messageCompressed = false;
  std::string _message;
  // A character of text cut between frames, as the decoder packs it.
  uint32_t _utf8Pending = 0;
  std::u16string _utf8Scratch;

  bool _closeSent = false;
  bool _closeReceived = false;
  bool _notified = false;
  bool _waiting = false;  // a handler's promise holds the reading
  uint32_t _waitSequence = 0;
  bool _wantDrain = false;
};
