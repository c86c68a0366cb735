// HttpConnection: one accepted connection of an HttpServer, from its first
// byte to its close.
//
// Transport: a non-blocking socket of our own on a poll handle (reads and
// writes are system calls made here, so each answer's bytes are counted as
// the kernel takes them and files go out with sendfile), optionally under
// a TLS session of the tls layer (received bytes are fed to it, its plain
// output parsed; answers are encrypted into the output queue). A PROXY
// header from a balancer is read off the raw bytes before anything else.
//
// Phases of the request side:
//   kIdle      between requests; the keep-alive timeout runs
//   kHead      part of a head has arrived; the head timeout runs
//   kRequest   a request is with its handler; its body is read into the
//              HttpBody while the body's consumer keeps up (the body
//              timeout runs while we wait on the client, the answer
//              timeout once the body is in and the handler still works)
//   kWebSocket the connection was upgraded (see WebSocketSession)
//   kLinger    the last answer is out and the sending half shut; what the
//              client still sends is read and dropped for a moment, so it
//              sees the answer rather than a reset
// Requests are served one at a time, in order: the next head is parsed
// only once the answer to the previous one is wholly in the output queue
// and its body has been read (pipelined bytes wait in _input, read up to
// the head limit).
//
// Answers go into the output queue as pieces (bytes of our own, script
// memory kept alive by its backing store, or a file range for sendfile);
// a producer (an async iterable's iterator, a file read through TLS or a
// compressor) is pulled only while less than kWindow bytes wait for the
// kernel, so neither a large answer nor a slow client makes the server
// hold a whole body. The send timeout runs while the kernel takes nothing.
//
// Who frees what: the server's list owns the connection. abort() (or the
// end of linger) closes both handles; the second close callback closes the
// socket, tells the server and deletes the connection. Promise reactions
// carry the connection's id and look it up in the task's HttpPart, which
// forgets the id at abort(); the natives of script objects that point here
// (a request's HttpBody, a WebSocket's session) are let go at abort() too.
#pragma once

#include <sys/socket.h>
#include <uv.h>
#include <v8.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "http/ChunkedDecoder.h"
#include "http/ContentCoding.h"
#include "http/HttpParser.h"

class HttpBody;
class HttpServer;
class HttpFile;
class Task;
class TlsSession;
class WebSocketSession;

class HttpConnection {
 public:
  // Bytes waiting for the kernel below which producers are pulled.
  static constexpr size_t kWindow = 262144;

  HttpConnection(HttpServer* server, int fd,
                 const struct sockaddr_storage& peer, bool fromBalancer);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Starts reading (false when the handles could not be made: the
  // connection has been freed).
  bool start();
  // Closes at once, dropping what is queued.
  void abort();
  // The server stops: an idle connection closes now, a busy one after its
  // answer.
  void drain();

  uint32_t id() const { return _id; }
  Task* task() const { return _task; }
  HttpServer* server() const { return _server; }

  // From the body of the current request (HttpBody).
  void bodyStarted();
  void bodyDrained();
  void bodyGone();

  // Promise reactions of script answers: the handler's result, a chunk of
  // a streamed answer (HttpScript.cpp).
  static void onAnswer(const v8::FunctionCallbackInfo<v8::Value>& info);
  static void onAnswerFailed(const v8::FunctionCallbackInfo<v8::Value>& info);
  // The connection an answer's reaction is for, or null when that request
  // is gone or already answered.
  static HttpConnection* awaitingAnswer(
      const v8::FunctionCallbackInfo<v8::Value>& info);
  static void onChunk(const v8::FunctionCallbackInfo<v8::Value>& info);
  static void onChunkFailed(const v8::FunctionCallbackInfo<v8::Value>& info);

  // From the WebSocket session once upgraded.
  void sendRaw(std::string* bytes);
  void closeAfterOutput();
  size_t queuedBytes() const { return _queued; }
  void pauseReading(bool paused);
  // A close frame was sent: the client's answer is waited for a moment.
  void awaitClose();
  // An open WebSocket: pinged when idle, closed when the ping goes
  // unanswered.
  void watchIdle();
  WebSocketSession* webSocket() const { return _webSocket.get(); }
  const std::string& remoteAddress() const { return _remoteAddress; }
  uint16_t remotePort() const { return _remotePort; }

  // The data of promise reactions: the connection's id and a sequence (of
  // the request, a pull or a message), and the connection they name, if
  // it is still there.
  v8::Local<v8::Value> reactionTag(uint32_t sequence);
  static HttpConnection* fromTag(
      const v8::FunctionCallbackInfo<v8::Value>& info, uint32_t* sequence);

  // Server's list.
  HttpConnection* _next = nullptr;
  HttpConnection* _previous = nullptr;

 private:
  enum class Phase : uint8_t { kIdle, kHead, kRequest, kWebSocket, kLinger };

  // What the current request needs after its head.
  struct Request {
    uint32_t sequence = 0;
    bool keepAlive = true;
    bool head = false;  // HEAD: the answer has no body
    int minorVersion = 1;
    BodyFraming framing = BodyFraming::kNone;
    uint64_t remaining = 0;
    std::unique_ptr<ChunkedDecoder> chunked;
    bool bodyDone = true;
    bool bodyFailed = false;
    bool expectContinue = false;  // 100 Continue not yet sent
    bool continueSent = false;
    bool answered = false;    // the handler's answer has been taken
    bool headQueued = false;  // the answer's head is in the output queue
    bool answerDone = false;  // all of it is in the output queue
    ContentCoding coding = ContentCoding::kIdentity;  // what the client takes
    bool webSocketOffer = false;
    uint64_t startedAt = 0;
    std::string method;  // for the access record
    std::string target;
    std::string webSocketKey;
    std::string webSocketProtocols;
    std::string webSocketExtensions;
  };

  // One piece of output.
  struct Piece {
    enum Kind : uint8_t { kBytes, kView, kFile };
    Kind kind = kBytes;
    std::string bytes;
    std::shared_ptr<v8::BackingStore> store;
    const char* data = nullptr;
    int fd = -1;  // kFile: not owned (the producer's file)
    uint64_t offset = 0;
    size_t length = 0;  // bytes of the piece
    size_t done = 0;    // of those, taken by the kernel
    uint32_t record = 0;
    // Under TLS, the plain bytes this ciphertext carries.
    size_t plain = 0;
  };

  // The accounting of one answer.
  struct Record {
    uint32_t sequence;
    int status;
    uint64_t queued = 0;  // bytes of it put in the output queue
    uint64_t taken = 0;   // of those, taken by the kernel
    bool handed = false;  // its last byte is in the queue
    uint64_t startedAt;
    std::string method;
    std::string target;
  };

  // Where an answer's body comes from after the head: an async iterator,
  // a file read piece by piece (through TLS or a compressor), or bytes the
  // handler gave whole, compressed piece by piece.
  enum class Producer : uint8_t { kNone, kStream, kFile, kBuffer };

  // ---- the transport (HttpConnection.cpp)
  static void onPoll(uv_poll_t* handle, int status, int events);
  static void onTimer(uv_timer_t* handle);
  // The connection a libuv callback is for, or null when it is aborted or
  // (aborting it) its task has no context left.
  static HttpConnection* liveOf(void* data);
  static void onClosed(uv_handle_t* handle);
  void readSocket();
  void receiveRaw(char* data, size_t length);
  void receivePlain(char* data, size_t length);
  void peerEnded();
  // Once the client sends nothing more and all it sent is served, the
  // connection closes.
  void closeWhenDone();
  void updatePoll();
  bool wantRead() const;
  void updateTimer();
  // Starts or ends the wait for script (the answer, or a stream's piece).
  void awaitScript(bool waiting);
  void startLinger();

  // ---- the request side (HttpConnection.cpp)
  void consumeInput();
  size_t consume(char* data, size_t length);
  bool canStartRequest() const;
  void startRequest(const char* base, const HttpRequestHead& head);
  size_t feedBody(char* data, size_t length);
  void bodyBytes(const char* data, size_t length);
  void bodyEnded();
  void bodyFailed(int status, const char* code, const char* message);
  void settleBody();
  void finishRequest();
  void nextRequest();
  // Answers a request that cannot be served (400, 408, 413 ...) and closes
  // after it.
  void refuse(int status);

  // ---- script (HttpScript.cpp)
  void dispatch(const char* base, const HttpRequestHead& head);
  v8::Local<v8::Object> makeRequest(const char* base,
                                    const HttpRequestHead& head);
  v8::Local<v8::Value> makeHeaders(const HttpRequestHead& head);
  // Takes the handler's answer; false when it is unusable (500 then).
  void takeAnswer(v8::Local<v8::Value> answer);
  void answerFailed(v8::Local<v8::Value> error);
  void awaitAnswer(v8::Local<v8::Promise> promise);
  void pullStream();
  void takeChunk(v8::Local<v8::Value> result);
  void releaseStream();
  void startWebSocket(v8::Local<v8::Object> answer,
                      v8::Local<v8::Object> handlers);

  // ---- the output side (HttpConnectionWrite.cpp)
  // Ends the head of the current answer with the server's own fields and
  // queues it. bodyLength is the length of the body as it will go out
  // (after the server's compression, when encoding names it), or
  // UINT64_MAX when not known in advance: then the body is chunked, or, for
  // an HTTP/1.0 client, ends with the connection.
  void queueHead(int status, std::string* head, uint64_t bodyLength,
                 const char* encoding, bool varyEncoding);
  void queueBytes(std::string* bytes);
  void queueView(std::shared_ptr<v8::BackingStore> store, const char* data,
                 size_t length);
  void queueFile(int fd, uint64_t offset, uint64_t length);
  void pushPiece(Piece&& piece, size_t plain);
  // A piece of body through the compressor and framing of the current
  // answer; last ends it.
  void queueBody(const char* data, size_t length, bool last);
  void startRecord(int status);
  void creditRecord(uint32_t sequence, uint64_t bytes);
  void finishRecords();
  void answerHanded();
  void flush();
  bool writePieces();
  void credit(size_t bytes);
  void reportRecord(const Record& record, bool complete);
  void pumpFile();
  void pumpBuffer();
  void closeFile();
  void sendContinue();
  void sendTlsOutput();
  void shutdownSending();

  // Fields. The connection's place.
  HttpServer* _server;
  Task* _task;
  uint32_t _id = 0;
  int _fd;
  uv_poll_t _poll;
  uv_timer_t _timer;
  bool _pollOpen = false;
  bool _timerOpen = false;
  int _openHandles = 0;
  int _events = 0;
  bool _aborted = false;
  bool _peerEnded = false;
  bool _closeAfterFlush = false;
  bool _closeNotifySent = false;
  bool _shutDown = false;

  // Transport.
  TlsSession* _tls = nullptr;
  bool _handshaking = false;
  bool _awaitProxy = false;
  std::string _proxyBytes;
  std::string _remoteAddress;
  uint16_t _remotePort = 0;

  // Request side.
  Phase _phase = Phase::kIdle;
  std::string _input;
  size_t _lastLength = 0;
  bool _consuming = false;
  bool _consumeAgain = false;
  Request _request;
  uint32_t _sequence = 0;
  HttpBody* _body = nullptr;
  bool _draining = false;
  bool _pausedByScript = false;

  // Deadlines in loop milliseconds (0: none).
  uint64_t _readDeadline = 0;
  enum class ReadWait : uint8_t {
    kNone,
    kKeepAlive,
    kHead,
    kBody,
    kLinger,
    kWebSocket
  };
  ReadWait _readWait = ReadWait::kNone;
  uint64_t _sendDeadline = 0;
  // While the handler's answer, or a stream's next piece, is awaited.
  uint64_t _answerDeadline = 0;
  bool _awaitingAnswer = false;
  uint64_t _timerAt = 0;
  // A WebSocket's last bytes from the client, and whether it was pinged
  // since.
  uint64_t _lastReceived = 0;
  bool _idlePing = false;

  // Output side.
  std::deque<Piece> _out;
  size_t _queued = 0;
  bool _waitWritable = false;
  bool _flushing = false;
  bool _flushAgain = false;
  std::deque<Record> _records;
  bool _recording = false;  // pieces queued now belong to the answer
  bool _chunked = false;    // the current answer's body is chunked
  Producer _producer = Producer::kNone;
  bool _pulling = false;  // an iterator's next() is in flight
  uint32_t _pull = 0;     // its tag
  uint64_t _declaredLength = UINT64_MAX;
  uint64_t _producedLength = 0;
  v8::Global<v8::Object> _iterator;
  v8::Global<v8::Function> _iteratorNext;
  std::unique_ptr<Compressor> _compressor;
  int _fileFd = -1;
  uint64_t _fileOffset = 0;
  uint64_t _fileRemaining = 0;
  // A whole body given by the handler, compressed piece by piece.
  std::string _source;
  std::shared_ptr<v8::BackingStore> _sourceStore;
  const char* _sourceData = nullptr;
  size_t _sourceLength = 0;
  size_t _sourceOffset = 0;

  std::unique_ptr<WebSocketSession> _webSocket;
};
