/*
 * Hands an incoming request body to script as promises: bytes queue up as they arrive, and one
 * waiting read at a time is settled from that queue. startRead() records the read and its promise,
 * then trySettle() settles it at once if it can. Otherwise push(), end() or fail() changes the
 * state and a later settle() tries again. Those three do not settle anything themselves, so the
 * caller must follow them with settle(); detach() arranges that call itself. Emptying the queue is
 * reported through bodyDrained(), which lets the connection read on.
 */
#include "http/HttpBody.h"

#include "base/Bytes.h"
#include "base/Errors.h"
#include "base/Strings.h"
#include "http/HttpConnection.h"
#include "http/HttpServer.h"
#include "runtime/CallbackScope.h"

HttpBody* HttpBody::make(Task* task, HttpConnection* connection,
                         int64_t length) {
  static const ScriptMethod kMethods[] = {
      {"next", method<next>},
      {"return", method<finish>},
      {"bytes", method<bytes>},
      {"text", method<text>},
  };
  static const ScriptProperty kProperties[] = {
      {"length", method<HttpBody::length>},
  };
  v8::Isolate* isolate = task->isolate();
  HttpBody* body = new HttpBody(task);
  v8::Local<v8::Object> object = body->wrap(kMethods, kProperties);
  v8::Local<v8::Context> context = task->context();
  v8::Local<v8::Function> iterator;
  // `for await` asks the body for its iterator: the body itself.
  if (object.IsEmpty() ||
      !v8::Function::New(context, method<HttpBody::iterator>, object)
           .ToLocal(&iterator) ||
      object
          ->DefineOwnProperty(context, v8::Symbol::GetAsyncIterator(isolate),
                              iterator, v8::DontEnum)
          .IsNothing()) {
    // _connection is still null here, so a body dropped at this point does not call bodyGone() on
    // the connection.
    body->release();
    return nullptr;
  }
  body->_connection = connection;
  body->_length = length;
  // From here the script's references keep the body; the connection's
  // pointer is cleared when it is collected.
  body->release();
  return body;
}

HttpBody::~HttpBody() { leaveConnection(); }

void HttpBody::leaveConnection() {
  if (_connection != nullptr) {
    // Cleared before the call, so the destructor that follows onCollected() finds null and
    // bodyGone() is not called twice.
    HttpConnection* connection = _connection;
    _connection = nullptr;
    connection->bodyGone();
  }
}

void HttpBody::onCollected() {
  leaveConnection();
  delete this;
}

void HttpBody::push(const char* data, size_t length) {
  // After finish() the bytes are dropped here: queued() stays 0, and the connection can read the
  // rest of the body off the socket instead of stalling at kWindow.
  if (_abandoned) return;
  _queue.append(data, length);
}

void HttpBody::end() { _ended = true; }

void HttpBody::fail(const char* code, const char* message) {
  // The first error stands, and a body that has ended can no longer fail.
  if (_ended || !_errorCode.empty()) return;
  _errorCode = code;
  _errorMessage = message;
}

void HttpBody::detach(const char* code, const char* message) {
  // An ended body keeps its queue and can still be read after the request is over; only an
  // unfinished one gets the error.
  if (!_ended) fail(code, message);
  _connection = nullptr;
  // The connection may end while script calls into it: the waiting read,
  // if any, is settled on the next turn, where reactions may run.
  if (_read != Read::kNone) {
    // The waiting read holds the body until it is settled.
    if (HttpPart* part = _task->findPart<HttpPart>())
      part->later([this]() { settle(); });
  }
}

void HttpBody::settle() { trySettle(false); }

v8::Local<v8::Value> HttpBody::makeError() {
  v8::Isolate* isolate = _task->isolate();
  v8::Local<v8::Value> error =
      newError(isolate, "HttpServer: " + _errorMessage);
  if (error->IsObject()) {
    v8::Local<v8::String> code;
    if (newUtf8String(isolate, _errorCode.data(), _errorCode.size())
            .ToLocal(&code)) {
      setField(_task->context(), error.As<v8::Object>(),
               newKey(isolate, "code"), code);
    }
  }
  return error;
}

void HttpBody::startRead(const v8::FunctionCallbackInfo<v8::Value>& info,
                         Read kind) {
  v8::Isolate* isolate = info.GetIsolate();
  Task* task = _task;
  promiseid_t id = task->newPromise();
  info.GetReturnValue().Set(task->getPromise(id));
  // A second read is rejected without touching _read or _promise, so the first one still settles
  // normally.
  if (_read != Read::kNone) {
    task->rejectPromiseInScript(
        id,
        newError(isolate, "HttpServer: a read of this body is waiting already",
                 ErrorKind::kTypeError));
    return;
  }
  _read = kind;
  _promise = id;
  // The read holds the body until it is settled.
  retain();
  // queued() now reports 0 whatever the queue holds. With 262144 bytes queued the connection had
  // stopped reading, and a text() waiting for the end would otherwise wait for ever.
  if (kind != Read::kNext) _collect = true;
  if (!_started) {
    _started = true;
    if (_connection != nullptr) _connection->bodyStarted();
  }
  trySettle(true);
  // Needed even when nothing was settled, as _collect may just have reopened the window.
  if (_connection != nullptr) _connection->bodyDrained();
}

void HttpBody::trySettle(bool inScript) {
  if (_read == Read::kNone) return;
  bool failed = !_errorCode.empty();
  // A next() is content with any queued bytes; bytes() and text() need the end or an error.
  bool ready = _read == Read::kNext ? !_queue.empty() || _ended || failed
                                    : _ended || failed;
  if (!ready) return;
  v8::Isolate* isolate = _task->isolate();
  v8::HandleScope handles(isolate);
  v8::Local<v8::Context> context = _task->context();
  HttpPart* part = _task->part<HttpPart>();
  bool reject = false;
  v8::Local<v8::Value> value;
  // Queued bytes go before an error. If 10 bytes are queued when the body fails, one next()
  // resolves with those 10 and the following one rejects.
  if (_read == Read::kNext && !_queue.empty()) {
    v8::Local<v8::Object> result = v8::Object::New(isolate);
    v8::Local<v8::Uint8Array> chunk =
        newUint8ArrayCopy(isolate, _queue.data(), _queue.size());
    // The swap frees the memory, where clear() could keep the capacity. It must come after the
    // copy into the chunk.
    std::string().swap(_queue);
    if (chunk.IsEmpty()) {
      reject = true;
      value = newError(isolate, "HttpServer: no memory for the chunk",
                       ErrorKind::kRangeError);
    } else {
      setField(context, result, part->key(HttpPart::kValue), chunk);
      setField(context, result, part->key(HttpPart::kDone), v8::False(isolate));
      value = result;
    }
  } else if (failed) {
    reject = true;
    value = makeError();
    // Reached with bytes still queued only for bytes() and text(): a partial body is discarded,
    // not returned.
    std::string().swap(_queue);
  } else if (_read == Read::kNext) {
    v8::Local<v8::Object> result = v8::Object::New(isolate);
    setField(context, result, part->key(HttpPart::kValue),
             v8::Undefined(isolate));
    // _ended stays set, so each further next() gives done again.
    setField(context, result, part->key(HttpPart::kDone), v8::True(isolate));
    value = result;
  } else if (_read == Read::kBytes) {
    value = newUint8ArrayCopy(isolate, _queue.data(), _queue.size());
    std::string().swap(_queue);
  } else {
    v8::Local<v8::String> text;
    if (!newUtf8String(isolate, _queue.data(), _queue.size()).ToLocal(&text)) {
      reject = true;
      value =
          newError(isolate, "HttpServer: the body is too large for a string",
                   ErrorKind::kRangeError);
    } else {
      value = text;
    }
    std::string().swap(_queue);
  }
  if (value.IsEmpty()) {
    reject = true;
    value = newError(isolate, "HttpServer: no memory for the body",
                     ErrorKind::kRangeError);
  }
  // The read's state is cleared before its promise is settled, so that a new read can start as
  // soon as script hears of this one.
  promiseid_t id = _promise;
  _promise = -1;
  _read = Read::kNone;
  if (inScript) {
    if (reject) {
      _task->rejectPromiseInScript(id, value);
    } else {
      _task->resolvePromiseInScript(id, value);
    }
  } else if (reject) {
    _task->rejectPromise(id, value);
  } else {
    _task->resolvePromise(id, value);
  }
  if (_connection != nullptr) _connection->bodyDrained();
  // Last: this may have been the body's last hold.
  release();
}

void HttpBody::next(HttpBody* self,
                    const v8::FunctionCallbackInfo<v8::Value>& info) {
  self->startRead(info, Read::kNext);
}

void HttpBody::bytes(HttpBody* self,
                     const v8::FunctionCallbackInfo<v8::Value>& info) {
  self->startRead(info, Read::kBytes);
}

void HttpBody::text(HttpBody* self,
                    const v8::FunctionCallbackInfo<v8::Value>& info) {
  self->startRead(info, Read::kText);
}

void HttpBody::finish(HttpBody* self,
                      const v8::FunctionCallbackInfo<v8::Value>& info) {
  // A `for await` left early: the rest of the body is not wanted.
  v8::Isolate* isolate = info.GetIsolate();
  Task* task = self->_task;
  // Later pushes are ignored from here on. The connection is not closed: it goes on taking the
  // body in, which keeps the framing intact for the request after it.
  self->_abandoned = true;
  std::string().swap(self->_queue);
  promiseid_t id = task->newPromise();
  info.GetReturnValue().Set(task->getPromise(id));
  v8::Local<v8::Object> result = v8::Object::New(isolate);
  HttpPart* part = task->part<HttpPart>();
  setField(isolate->GetCurrentContext(), result, part->key(HttpPart::kValue),
           v8::Undefined(isolate));
  setField(isolate->GetCurrentContext(), result, part->key(HttpPart::kDone),
           v8::True(isolate));
  task->resolvePromiseInScript(id, result);
  if (self->_connection != nullptr) self->_connection->bodyDrained();
}

void HttpBody::iterator(HttpBody* self,
                        const v8::FunctionCallbackInfo<v8::Value>& info) {
  info.GetReturnValue().Set(self->_object.Get(info.GetIsolate()));
}

void HttpBody::length(HttpBody* self,
                      const v8::FunctionCallbackInfo<v8::Value>& info) {
  // A chunked body has -1 and leaves the return value unset, so script sees undefined; a declared
  // length of 0 is given as 0.
  if (self->_length >= 0) {
    info.GetReturnValue().Set(static_cast<double>(self->_length));
  }
}
