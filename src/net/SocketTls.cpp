// The TLS layer of Socket: while _tls is set, received bytes go through the
// session and decrypted data reaches the data callback in chunks of at most
// kTlsChunk bytes (several full records: large chunks become strings over
// their buffer, without a copy); script writes are encrypted by the session,
// and whatever the session queues is taken out and written in one request.
// The handshake runs while _startTlsPromise is set, driven by received data.
//
// Sessions are owned by their socket (deleted by stopTls or the socket's
// destructor); write requests own copies of the bytes they carry, so a
// session may go while its output is still being written.
#include <cstring>
#include <vector>

#include "base/BlockPool.h"
#include "base/Errors.h"
#include "base/Strings.h"
#include "net/Socket.h"
#include "net/TlsContextWrapper.h"
#include "runtime/CallbackScope.h"
#include "tls/Tls.h"

namespace {

constexpr int32_t kTlsChunk = 65536;
constexpr size_t kKeptWriteBuffer = 1 << 20;
constexpr int32_t kErrorText = 8192;
constexpr int32_t kReportText = 4096;
constexpr int32_t kCertificateText = 131072;

// Decrypted chunks are blocks of one size kept for reuse, like read blocks:
// a chunk's string gives its block back when the engine lets go of it.
FixedBlocks<16> tlsChunks(kTlsChunk);

void giveTlsChunk(char* chunk, size_t) { tlsChunks.give(chunk); }

// Shared by every startTls that names no context; lives until the process
// ends and is never configured.
TlsContext* defaultTlsContext = nullptr;

// The socket whose TLS read path is running. Its data callback's writes are
// sent together when the read path ends, in fewer, fuller writes.
Socket* tlsReader = nullptr;

// The pending error as a script string, or empty when none is pending.
v8::Local<v8::Value> takeErrorText(v8::Isolate* isolate, TlsSession* tls) {
  char text[kErrorText];
  if (!tls->getError(text, sizeof text)) return v8::Local<v8::Value>();
  return newUtf8String(isolate, text);
}

}  // namespace

void Socket::startTls(Socket* socket,
                      const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  if (socket->_tls != nullptr) {
    throwError(isolate, "startTls with TLS already started");
    return;
  }
  // Neither side of the handshake could succeed.
  if (socket->_direction == kNeither) {
    throwError(isolate,
               "startTls on a socket that is neither connected nor accepted");
    return;
  }
  TlsContext* context = nullptr;
  if (info.Length() == 0 || info[0]->IsNull()) {
    if (defaultTlsContext == nullptr) {
      defaultTlsContext = createDefaultTlsContext();
    }
    context = defaultTlsContext;
  } else if (TlsContextWrapper* wrapper = unwrapTlsContext(info[0])) {
    context = wrapper->_context;
  }
  if (context != nullptr) socket->_tls = context->createSession();
  if (socket->_tls == nullptr) {
    throwError(isolate, "Failed to get TLS context");
    return;
  }
  TlsSession* tls = socket->_tls;
  tls->setHostname(socket->_hostname.c_str());
  if (socket->_direction == kIncoming) {
    tls->startAccept();
  } else {
    tls->startConnect();
  }
  Task* task = socket->_task;
  socket->_startTlsPromise = task->newPromise();
  // A handshake in flight holds its socket like any other operation, so a
  // server that keeps no reference to it does not lose it to a collection.
  socket->hold();
  info.GetReturnValue().Set(task->getPromise(socket->_startTlsPromise));
  if (uv_is_closing(reinterpret_cast<uv_handle_t*>(&socket->_socket))) {
    // No data will ever arrive to drive the handshake.
    socket->failTlsHandshake(
        "connection closed before the TLS handshake completed");
    return;
  }
  socket->flushTlsOutput();
}

void Socket::stopTls(Socket* socket,
                     const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  if (socket->_tls == nullptr) {
    throwError(isolate, "stopTls with TLS already stopped");
    return;
  }
  socket->flushTlsOutput();
  delete socket->_tls;
  socket->_tls = nullptr;
  socket->failTlsHandshake("stopTls before the TLS handshake completed");
}

void Socket::failTlsHandshake(const char* text) {
  promiseid_t id = _startTlsPromise;
  if (id == -1) return;
  _startTlsPromise = -1;
  // Without a script object (collection, or the end of the task) no script
  // may run; the promise goes with the task.
  if (!_object.IsEmpty() && _task->hasContext()) {
    CallbackScope scope(_task, CallbackScope::kCallerCatches);
    _task->rejectPromise(id, newUtf8String(_task->isolate(), text));
  }
  // Last: this may be the socket's last hold.
  drop();
}

void Socket::peerCertificate(Socket* socket,
                             const v8::FunctionCallbackInfo<v8::Value>& info) {
  if (socket->_tls == nullptr) return;
  std::vector<char> text(kCertificateText);
  int32_t length =
      socket->_tls->getPeerCertificate(text.data(), kCertificateText);
  if (length <= 0) return;
  v8::Local<v8::String> pem;
  if (newUtf8String(info.GetIsolate(), text.data(), length).ToLocal(&pem)) {
    info.GetReturnValue().Set(pem);
  }
}

void Socket::receiveTls(const char* data, size_t length) {
  v8::Isolate* isolate = _task->isolate();
  Socket* outerReader = tlsReader;
  tlsReader = this;
  {
    // A report nobody handles is reported here, so the data still flows.
    ScriptExceptionScope exceptionScope(_task);
    reportTlsErrors();
  }
  while (length > 0 && _tls != nullptr) {
    int32_t piece =
        length > 0x40000000 ? 0x40000000 : static_cast<int32_t>(length);
    _tls->writeEncrypted(data, piece);
    data += piece;
    length -= piece;
  }
  if (_tls != nullptr && _startTlsPromise != -1) {
    TlsHandshake result = _tls->handshake();
    if (result != kTlsWantData) {
      promiseid_t id = _startTlsPromise;
      _startTlsPromise = -1;
      // The reason is taken first, as sending would report it. What the
      // session has to send (its last flight or an alert) goes out before
      // script runs, which may close the connection.
      v8::Local<v8::Value> reason;
      if (result != kTlsDone) reason = takeErrorText(isolate, _tls);
      flushTlsOutput();
      if (result == kTlsDone) {
        _task->resolvePromise(id, v8::Undefined(isolate));
      } else {
        _task->rejectPromise(id, reason);
      }
      // The handle is open, so this leaves the socket to its script object.
      drop();
    }
  }
  while (_tls != nullptr) {
    // A chunk takes what the session has, up to kTlsChunk bytes.
    char* chunk = tlsChunks.take();
    if (chunk == nullptr) break;
    int32_t count = 0;
    int32_t got;
    while (count < kTlsChunk &&
           (got = _tls->readPlain(chunk + count, kTlsChunk - count)) > 0) {
      count += got;
    }
    if (count > 0) {
      ScriptExceptionScope exceptionScope(_task);
      if (!deliverBlock(chunk, static_cast<size_t>(count), kTlsChunk,
                        giveTlsChunk)) {
        giveTlsChunk(chunk, kTlsChunk);
      }
      // What ended the chunk (the close or a failure) comes next time.
      continue;
    }
    giveTlsChunk(chunk, kTlsChunk);
    if (count == 0) count = got;
    if (count == kTlsClosed) {
      if (!_onRead.IsEmpty()) {
        ScriptExceptionScope exceptionScope(_task);
        v8::Local<v8::Value> end = v8::Undefined(isolate);
        callBack(_onRead, 1, &end);
      }
      break;
    } else if (count == kTlsReadFailed) {
      {
        ScriptExceptionScope exceptionScope(_task);
        reportTlsErrors();
      }
      closeHandle();
      break;
    } else {
      break;
    }
  }
  if (_tls != nullptr) flushTlsOutput();
  tlsReader = outerReader;
}

void Socket::writeTls(promiseid_t id, v8::Local<v8::String> string) {
  // A string over received bytes (an echo), or one written again and again,
  // is encrypted from its bytes in place, as a plain write sends them.
  if (ByteResource* shared = ByteResource::share(_task->isolate(), string)) {
    writeTlsBytes(id, shared->data(), shared->length());
    return;
  }
  // Reused, so bulk writes do not allocate each time.
  static std::string bytes;
  stringToBytes(_task->isolate(), string, &bytes);
  writeTlsBytes(id, bytes.data(), bytes.size());
  if (bytes.capacity() > kKeptWriteBuffer) std::string().swap(bytes);
}

void Socket::writeTlsBytes(promiseid_t id, const char* data, size_t length) {
  v8::Isolate* isolate = _task->isolate();
  // A report that throws reaches the calling script instead of the promise,
  // and nothing is written. It is caught here first so that settling the
  // promise runs without an exception pending.
  v8::Local<v8::Value> exception;
  {
    v8::TryCatch tryCatch(isolate);
    reportTlsErrors();
    if (tryCatch.HasCaught()) exception = tryCatch.Exception();
  }
  if (!exception.IsEmpty()) {
    _task->rejectPromise(id, exception);
    isolate->ThrowException(exception);
    return;
  }
  // The error callback may have ended the session.
  if (_tls == nullptr) {
    _task->rejectPromise(id, v8::Integer::New(isolate, 0));
    return;
  }
  int32_t size =
      length > 0x7fffffff ? 0x7fffffff : static_cast<int32_t>(length);
  int32_t taken = _tls->writePlain(data, size);
  v8::Local<v8::Value> text;
  if (taken <= 0 && !(text = takeErrorText(isolate, _tls)).IsEmpty()) {
    _task->rejectPromise(id, text);
  } else if (taken < size || size_t(size) < length) {
    _task->rejectPromise(id, v8::Integer::New(isolate, taken));
  } else {
    _task->resolvePromise(id, v8::Integer::New(isolate, taken));
  }
  if (_tls != nullptr && tlsReader != this) flushTlsOutput();
}

void Socket::shutdownTls(promiseid_t id) {
  if (_tls == nullptr) {
    startShutdown(id);
    return;
  }
  _tls->shutdown();
  if (sendTlsOutput(id, &Socket::continueShutdownTls) != TlsOutput::kSent) {
    startShutdown(id);
  }
}

void Socket::continueShutdownTls(promiseid_t id, int status) {
  shutdownTls(id);
}

WriteRequest* Socket::takeTlsOutput(promiseid_t id,
                                    WriteRequest::Completion completion) {
  // Everything queued goes into one request, handed over without a copy, so
  // bulk data takes one system call.
  std::string bytes;
  if (_tls->takeEncrypted(&bytes) == 0) return nullptr;
  return WriteRequest::create(&bytes, id, completion);
}

Socket::TlsOutput Socket::sendTlsOutput(promiseid_t id,
                                        WriteRequest::Completion completion) {
  // A closing connection takes nothing more; the session keeps its output.
  if (uv_is_closing(reinterpret_cast<uv_handle_t*>(&_socket))) {
    return TlsOutput::kNone;
  }
  WriteRequest* request = takeTlsOutput(id, completion);
  if (request == nullptr) {
    reportTlsErrors();
    return TlsOutput::kNone;
  }
  int error = startWrite(request);
  if (error != 0) {
    reportError(uvMessage("uv_write: ", error).c_str());
    return TlsOutput::kFailed;
  }
  return TlsOutput::kSent;
}

void Socket::drainTlsOutput() {
  if (_tls == nullptr ||
      uv_is_closing(reinterpret_cast<uv_handle_t*>(&_socket))) {
    return;
  }
  while (WriteRequest* request = takeTlsOutput(-1, &Socket::settleWrite)) {
    if (startWrite(request) != 0) return;
  }
}

void Socket::flushTlsOutput() {
  while (_tls != nullptr &&
         sendTlsOutput(-1, &Socket::settleWrite) == TlsOutput::kSent) {
  }
}

void Socket::reportTlsErrors() {
  // One pending error at most; reporting it once also keeps an error
  // callback that causes a new error from looping.
  if (_tls == nullptr) return;
  char text[kReportText];
  if (_tls->getError(text, sizeof text)) reportError(text);
}
