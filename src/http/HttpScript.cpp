// The script side of HttpConnection: the request object handed to the
// handler, the handler's answer read back (status, headers, body), promise
// reactions, and the pulling of streamed answers.
//
// Every read of the answer can run script (a getter, a proxy): afterwards
// the request must still be the one being answered, or nothing more is
// done with it. Reactions carry the connection's id and a sequence (the
// request's, or the pull's) in their data, never a pointer.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/Bytes.h"
#include "base/Errors.h"
#include "base/Strings.h"
#include "http/ContentCoding.h"
#include "http/HttpAnswer.h"
#include "http/HttpBody.h"
#include "http/HttpConnection.h"
#include "http/HttpFile.h"
#include "http/HttpServer.h"
#include "http/HttpText.h"
#include "http/WebSocketFrames.h"
#include "http/WebSocketSession.h"
#include "runtime/CallbackScope.h"

namespace {

// A tag is id * 2^21 + sequence, held in a JavaScript number. An id of 32 bits and a sequence of
// 21 fill the 53 bits a double keeps exactly, so a wider span would lose low bits for large ids.
constexpr double kSequenceSpan = 2097152.0;  // 2^21 sequences per id
// Must stay kSequenceSpan - 1: reactionTag() masks with it and fromTag() divides by the span.
constexpr uint32_t kSequenceMask = 0x1fffff;
// Bodies shorter than this are not worth compressing; up to the second
// they are compressed at once, larger ones piece by piece.
constexpr size_t kMinCompress = 1024;
constexpr size_t kWholeCompress = 65536;

bool isAscii(const char* data, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    // The cast matters where plain char is signed: there a byte such as 0xE9 is negative and would
    // pass as less than 0x80.
    if (static_cast<unsigned char>(data[i]) >= 0x80) return false;
  }
  return true;
}

v8::MaybeLocal<v8::String> headerValue(v8::Isolate* isolate, const char* data,
                                       size_t length) {
  // Text in other encodings than UTF-8 reads with U+FFFD for what is not.
  if (isAscii(data, length)) return newByteString(isolate, data, length);
  return v8::String::NewFromUtf8(isolate, data, v8::NewStringType::kNormal,
                                 static_cast<int>(length));
}

// The UTF-8 bytes of a string.
void utf8Of(v8::Isolate* isolate, v8::Local<v8::String> string,
            std::string* out) {
  // One-byte strings hold Latin-1, not UTF-8. "é" is the single byte E9 here but C3 A9 in UTF-8,
  // so the raw copy below stands only if it turns out to be pure ASCII; otherwise the conversion
  // is done afresh by utf8Bytes().
  if (string->IsOneByte() && string->ContainsOnlyOneByte()) {
    // One-byte strings that are ASCII copy as they are.
    int length = string->Length();
    out->resize(static_cast<size_t>(length));
    if (length > 0) {
      string->WriteOneByte(isolate, reinterpret_cast<uint8_t*>(&(*out)[0]), 0,
                           length, v8::String::NO_NULL_TERMINATION);
    }
    if (isAscii(out->data(), out->size())) return;
  }
  utf8Bytes(isolate, string, out);
}

// What the handler's fields say that the server acts on.
struct AnswerFields {
  // The Content-Type in force. takeAnswer() writes its default here when it adds one, so the test
  // for compressible types sees the type from either source.
  std::string type;
  bool hasType = false;
  // An answer the handler has encoded itself is not compressed again.
  bool hasEncoding = false;
  bool hasVary = false;
  // UINT64_MAX stands for a length that is not known, here and in the lengths given to
  // queueHead().
  uint64_t declaredLength = UINT64_MAX;  // Content-Length, for a stream
  // Where a strong ETag's value starts in the head: compressed, the
  // answer is another representation, and the tag is made weak.
  size_t strongTagAt = 0;
};

// Adds one field given by the handler: reserved names are dropped
// (Content-Length noted), the rest checked and bounded. False with the
// reason in *error.
bool addField(v8::Isolate* isolate, v8::Local<v8::Context> context,
              v8::Local<v8::Value> name, v8::Local<v8::Value> value,
              AnswerHead* head, AnswerFields* fields, std::string* error) {
  // Only the list form can bring a name that is not a string; the keys of an object were converted
  // by readFields().
  if (!name->IsString()) {
    *error = "a header name is not a string";
    return false;
  }
  std::string nameBytes;
  utf8Of(isolate, name.As<v8::String>(), &nameBytes);
  std::string valueBytes;
  if (value->IsString()) {
    utf8Of(isolate, value.As<v8::String>(), &valueBytes);
  } else if (value->IsNumber() &&
             std::isfinite(value.As<v8::Number>()->Value())) {
    v8::Local<v8::String> text;
    // Returning false with *error still empty means that script threw. The callers tell a refused
    // field from a pending exception by that alone, so no path may return false with neither.
    if (!value->ToString(context).ToLocal(&text)) return false;
    utf8Of(isolate, text, &valueBytes);
  } else {
    *error =
        "the value of header " + nameBytes + " is not a string or a number";
    return false;
  }
  const char* n = nameBytes.data();
  size_t nl = nameBytes.size();
  if (isServerHeader(n, nl)) {
    if (equalsLower(n, nl, "content-length")) {
      uint64_t length = 0;
      // At most 18 digits are accepted, so the sum stays below 10^18: it can neither overflow nor
      // equal UINT64_MAX, the mark for no length. For longer or non-digit text the unsigned
      // arithmetic may wrap, but the result is then not used.
      bool digits = !valueBytes.empty() && valueBytes.size() < 19;
      for (char c : valueBytes) {
        if (c < '0' || c > '9') digits = false;
        length = length * 10 + static_cast<uint64_t>(c - '0');
      }
      if (digits) fields->declaredLength = length;
    }
    // A reserved name is no error: the field is left out and the answer goes on. A Content-Length
    // that is not plain digits is likewise ignored.
    return true;
  }
  // add() refuses both malformed fields and those beyond the limits. Testing name and value again
  // tells the two apart for the message.
  if (!head->add(n, nl, valueBytes.data(), valueBytes.size())) {
    *error =
        isFieldName(n, nl) && isFieldValue(valueBytes.data(), valueBytes.size())
            ? "the answer has too many headers, or too large ones"
            : "header " + nameBytes + " is not a valid field";
    return false;
  }
  if (equalsLower(n, nl, "content-type")) {
    fields->hasType = true;
    fields->type = valueBytes;
  } else if (equalsLower(n, nl, "content-encoding")) {
    fields->hasEncoding = true;
  } else if (equalsLower(n, nl, "vary")) {
    fields->hasVary = true;
  } else if (equalsLower(n, nl, "etag") && !valueBytes.empty() &&
             valueBytes[0] == '"') {
    // The line just added ends with the value and CRLF, hence the 2. With 100 bytes in the head
    // and the tag "abc" of 5 bytes, quotes included, the value starts at 93. An offset outlives a
    // reallocation of the head, and fields appended later do not move it. Weak tags start with W
    // and are not noted.
    fields->strongTagAt = head->bytes().size() - valueBytes.size() - 2;
  }
  return true;
}

// The handler's headers: an object of names to values (or arrays of
// values), or a list of [name, value] pairs.
bool readFields(v8::Isolate* isolate, v8::Local<v8::Context> context,
                v8::Local<v8::Value> headers, AnswerHead* head,
                AnswerFields* fields, std::string* error) {
  if (headers->IsUndefined() || headers->IsNull()) return true;
  if (!headers->IsObject()) {
    *error = "headers must be an object or a list of [name, value] pairs";
    return false;
  }
  if (headers->IsArray()) {
    v8::Local<v8::Array> list = headers.As<v8::Array>();
    // The length is read again on each turn, because the reads inside the loop can run script that
    // changes the list.
    for (uint32_t i = 0; i < list->Length(); ++i) {
      v8::Local<v8::Value> pair;
      if (!list->Get(context, i).ToLocal(&pair)) return false;
      if (!pair->IsArray() || pair.As<v8::Array>()->Length() != 2) {
        *error = "each header of a list must be a [name, value] pair";
        return false;
      }
      v8::Local<v8::Value> name;
      v8::Local<v8::Value> value;
      if (!pair.As<v8::Array>()->Get(context, 0).ToLocal(&name) ||
          !pair.As<v8::Array>()->Get(context, 1).ToLocal(&value) ||
          !addField(isolate, context, name, value, head, fields, error)) {
        return false;
      }
    }
    return true;
  }
  v8::Local<v8::Object> object = headers.As<v8::Object>();
  v8::Local<v8::Array> names;
  // Own, enumerable, string-named properties only; what the object inherits is not sent. Index
  // keys are converted to strings, so {1: "a"} gives the name "1" and passes the string test in
  // addField().
  if (!object
           ->GetOwnPropertyNames(context,
                                 static_cast<v8::PropertyFilter>(
                                     v8::ONLY_ENUMERABLE | v8::SKIP_SYMBOLS),
                                 v8::KeyConversionMode::kConvertToString)
           .ToLocal(&names)) {
    return false;
  }
  for (uint32_t i = 0; i < names->Length(); ++i) {
    v8::Local<v8::Value> name;
    v8::Local<v8::Value> value;
    if (!names->Get(context, i).ToLocal(&name) ||
        !object->Get(context, name).ToLocal(&value)) {
      return false;
    }
    if (value->IsArray()) {
      // A header sent more than once, such as Set-Cookie.
      v8::Local<v8::Array> values = value.As<v8::Array>();
      // Each element becomes a field line of its own, in order; an empty array sends none. An
      // array inside the array is refused by addField() as neither string nor number.
      for (uint32_t k = 0; k < values->Length(); ++k) {
        v8::Local<v8::Value> one;
        if (!values->Get(context, k).ToLocal(&one) ||
            !addField(isolate, context, name, one, head, fields, error)) {
          return false;
        }
      }
    } else if (!addField(isolate, context, name, value, head, fields, error)) {
      return false;
    }
  }
  return true;
}

}  // namespace

// ---- the request
// ----------------------------------------------------------------

v8::Local<v8::Value> HttpConnection::makeHeaders(const HttpRequestHead& head) {
  // Gives a list of pairs or one object with repeated names joined, as the server's headerPairs
  // option says. An empty handle means failure, which makeRequest() passes on.
  v8::Isolate* isolate = _task->isolate();
  v8::Local<v8::Context> context = _task->context();
  HttpPart* part = _task->part<HttpPart>();
  size_t count = head.headerCount;
  // Names in lower case, one after another.
  std::string lower;
  // One entry more than there are headers, so that name i ends where entry i + 1 starts, for the
  // last one too. Host and Accept give "hostaccept" with starts 0, 4 and 10.
  std::vector<size_t> starts(count + 1);
  for (size_t i = 0; i < count; ++i) {
    starts[i] = lower.size();
    const HttpHeader& h = head.headers[i];
    for (size_t k = 0; k < h.nameLength; ++k) {
      char c = h.name[k];
      lower += c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    }
  }
  starts[count] = lower.size();
  // The pointers lead into lower, so nothing may be appended to it from here on.
  auto nameOf = [&](size_t i) {
    return std::pair<const char*, size_t>(lower.data() + starts[i],
                                          starts[i + 1] - starts[i]);
  };
  auto nameString = [&](size_t i) -> v8::MaybeLocal<v8::String> {
    auto name = nameOf(i);
    // Names the part already holds as strings are reused; an empty handle means the name is not
    // among them and a new string is made.
    v8::Local<v8::String> known = part->headerName(name.first, name.second);
    if (!known.IsEmpty()) return known;
    return newByteString(isolate, name.first, name.second);
  };
  if (_server->options().headerPairs) {
    v8::Local<v8::Array> pairs =
        v8::Array::New(isolate, static_cast<int>(count));
    // The pair form keeps the order of arrival and leaves repeated names apart; only the case of
    // the names is changed.
    for (size_t i = 0; i < count; ++i) {
      const HttpHeader& h = head.headers[i];
      v8::Local<v8::String> name;
      v8::Local<v8::String> value;
      if (!nameString(i).ToLocal(&name) ||
          !headerValue(isolate, h.value, h.valueLength).ToLocal(&value)) {
        return v8::Local<v8::Value>();
      }
      v8::Local<v8::Value> both[] = {name, value};
      if (pairs
              ->Set(context, static_cast<uint32_t>(i),
                    v8::Array::New(isolate, both, 2))
              .IsNothing()) {
        return v8::Local<v8::Value>();
      }
    }
    return pairs;
  }
  // Repeated names are joined, with "; " for cookies and ", " otherwise.
  std::vector<v8::Local<v8::Name>> names;
  std::vector<v8::Local<v8::Value>> values;
  // Runs in step with names and values: entry j is the index in head.headers of the first header
  // with that name. All three grow together at the end of the loop below, or not at all.
  std::vector<size_t> first;
  names.reserve(count);
  values.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const HttpHeader& h = head.headers[i];
    auto name = nameOf(i);
    v8::Local<v8::String> value;
    if (!headerValue(isolate, h.value, h.valueLength).ToLocal(&value)) {
      return v8::Local<v8::Value>();
    }
    size_t found = first.size();
    // The lower-case bytes are compared, so Accept and ACCEPT meet. The search is linear, so its
    // cost grows with the square of the number of distinct names.
    for (size_t j = 0; j < first.size(); ++j) {
      auto other = nameOf(first[j]);
      if (other.second == name.second &&
          memcmp(other.first, name.first, name.second) == 0) {
        found = j;
        break;
      }
    }
    if (found < first.size()) {
      // Cookie pairs are separated by semicolons, and a comma would run into the value. Two cookie
      // headers a=1 and b=2 read as "a=1; b=2", while two accept headers are joined with ", ".
      bool cookie = name.second == 6 && memcmp(name.first, "cookie", 6) == 0;
      v8::Local<v8::String> joined = v8::String::Concat(
          isolate, values[found].As<v8::String>(),
          v8::String::NewFromUtf8Literal(isolate, cookie ? "; " : ", "));
      values[found] = v8::String::Concat(isolate, joined, value);
      continue;
    }
    v8::Local<v8::String> key;
    if (!nameString(i).ToLocal(&key)) return v8::Local<v8::Value>();
    first.push_back(i);
    names.push_back(key);
    values.push_back(value);
  }
  // No prototype: any name, __proto__ and constructor too, is an
  // ordinary name.
  return v8::Object::New(isolate, v8::Null(isolate), names.data(),
                         values.data(), names.size());
}

// Builds the object the handler gets. An empty handle means failure, with or without a pending
// exception; dispatch() deals with both.
v8::Local<v8::Object> HttpConnection::makeRequest(const char* base,
                                                  const HttpRequestHead& head) {
  v8::Isolate* isolate = _task->isolate();
  v8::Local<v8::Context> context = _task->context();
  HttpPart* part = _task->part<HttpPart>();
  v8::Local<v8::Object> request = v8::Object::New(isolate);
  // Empty for a method the part has no string for; the condition below then makes one from the
  // bytes of the request.
  v8::Local<v8::String> method = part->method(head.method, head.methodLength);
  v8::Local<v8::String> target;
  v8::Local<v8::String> address;
  v8::Local<v8::Value> headers = makeHeaders(head);
  if ((method.IsEmpty() &&
       !newByteString(isolate, head.method, head.methodLength)
            .ToLocal(&method)) ||
      !newByteString(isolate, head.target, head.targetLength)
           .ToLocal(&target) ||
      !newByteString(isolate, _remoteAddress.data(), _remoteAddress.size())
           .ToLocal(&address) ||
      headers.IsEmpty()) {
    return v8::Local<v8::Object>();
  }
  setField(context, request, part->key(HttpPart::kMethod), method);
  setField(context, request, part->key(HttpPart::kTarget), target);
  setField(context, request, part->key(HttpPart::kVersion),
           part->key(head.minorVersion == 0 ? HttpPart::kHttp10
                                            : HttpPart::kHttp11));
  setField(context, request, part->key(HttpPart::kHeaders), headers);
  setField(context, request, part->key(HttpPart::kRemoteAddress), address);
  setField(context, request, part->key(HttpPart::kRemotePort),
           v8::Integer::New(isolate, _remotePort));
  setField(context, request, part->key(HttpPart::kSecure),
           v8::Boolean::New(isolate, _tls != nullptr));
  // The field exists only when the client offered a WebSocket, the same condition under which
  // takeAnswer() looks for a webSocket field in the answer.
  if (_request.webSocketOffer) {
    setField(context, request, part->key(HttpPart::kUpgrade),
             v8::String::NewFromUtf8Literal(isolate, "websocket"));
  }
  v8::Local<v8::Value> body = v8::Null(isolate);
  // The body is null when nothing of it is left to come. Otherwise it is an object tied to this
  // connection, and _body points to it.
  if (!_request.bodyDone) {
    // The length is told only when the framing states it, and -1 marks a body whose end is not
    // known beforehand.
    int64_t length = _request.framing == BodyFraming::kLength
                         ? static_cast<int64_t>(_request.remaining)
                         : -1;
    HttpBody* made = HttpBody::make(_task, this, length);
    if (made == nullptr) return v8::Local<v8::Object>();
    _body = made;
    body = made->_object.Get(isolate);
  }
  setField(context, request, part->key(HttpPart::kBody), body);
  return request;
}

// Runs the handler for one request and sends its outcome on one of three ways: a plain value or a
// fulfilled promise to takeAnswer(), another promise to awaitAnswer(), a throw to answerFailed().
void HttpConnection::dispatch(const char* base, const HttpRequestHead& head) {
  v8::Isolate* isolate = _task->isolate();
  v8::Local<v8::Context> context = _task->context();
  // Noted before any script runs, to see after the call whether this request is still the current
  // one.
  uint32_t sequence = _request.sequence;
  v8::TryCatch tryCatch(isolate);
  v8::Local<v8::Object> request = makeRequest(base, head);
  if (request.IsEmpty()) {
    // Terminated execution cannot run more script, so there is no error callback to call and the
    // connection is just ended.
    if (tryCatch.HasTerminated()) {
      abort();
      return;
    }
    answerFailed(
        tryCatch.HasCaught()
            ? tryCatch.Exception()
            : newError(isolate, "HttpServer: the request could not be made"));
    return;
  }
  v8::Local<v8::Value> argument = request;
  v8::Local<v8::Value> result;
  bool called = _server->onRequest()
                    ->Call(context, v8::Undefined(isolate), 1, &argument)
                    .ToLocal(&result);
  // The handler is free to do things that end this connection or move it on. Its result, and an
  // exception too, is then dropped, since it belongs to nothing that can still be answered.
  if (_aborted || _request.sequence != sequence || _phase != Phase::kRequest)
    return;
  if (!called) {
    if (tryCatch.HasTerminated()) {
      abort();
      return;
    }
    v8::Local<v8::Value> exception = tryCatch.Exception();
    // Cleared before answerFailed(), which calls back into script through reportError(). The
    // exception was taken out first, as Reset() forgets it.
    tryCatch.Reset();
    answerFailed(exception);
    return;
  }
  // The request can have been answered while the handler ran; what the handler returns is then
  // ignored.
  if (_request.answered) return;
  // Only native promises are awaited. Another object with a then() method is read as the answer
  // itself.
  if (!result->IsPromise()) {
    takeAnswer(result);
    return;
  }
  v8::Local<v8::Promise> promise = result.As<v8::Promise>();
  switch (promise->State()) {
    // An async handler that never had to wait is answered at once, without a turn through the
    // microtask queue.
    case v8::Promise::kFulfilled:
      takeAnswer(promise->Result());
      break;
    case v8::Promise::kRejected:
      // Through a reaction, as if pending: a handler added now is what
      // tells the task that the rejection is handled.
    case v8::Promise::kPending:
      awaitAnswer(promise);
      break;
  }
}

// ---- reactions
// ------------------------------------------------------------------

v8::Local<v8::Value> HttpConnection::reactionTag(uint32_t sequence) {
  // Connection 3 with sequence 5 gives 3 * 2097152 + 5 = 6291461.
  return v8::Number::New(
      _task->isolate(),
      static_cast<double>(_id) * kSequenceSpan + (sequence & kSequenceMask));
}

// Finds the connection a reaction belongs to, or nullptr when it is no longer registered. The
// sequence is only handed out here; the caller must compare it with the one it expects.
HttpConnection* HttpConnection::fromTag(
    const v8::FunctionCallbackInfo<v8::Value>& info, uint32_t* sequence) {
  if (!info.Data()->IsNumber()) return nullptr;
  // The reverse of reactionTag(): 6291461 / 2097152 rounds down to id 3, and 5 is left as the
  // sequence.
  double tag = info.Data().As<v8::Number>()->Value();
  uint32_t id = static_cast<uint32_t>(std::floor(tag / kSequenceSpan));
  *sequence =
      static_cast<uint32_t>(tag - static_cast<double>(id) * kSequenceSpan);
  HttpPart* part = Task::get(info.GetIsolate())->findPart<HttpPart>();
  return part == nullptr ? nullptr : part->find(id);
}

void HttpConnection::awaitAnswer(v8::Local<v8::Promise> promise) {
  v8::Local<v8::Context> context = _task->context();
  v8::Local<v8::Value> tag = reactionTag(_request.sequence);
  v8::Local<v8::Function> fulfilled;
  v8::Local<v8::Function> rejected;
  // Both reactions go into a single then(), so a rejection counts as handled. If they cannot be
  // attached, no answer could ever arrive, and the connection is ended instead of waiting.
  if (!v8::Function::New(context, onAnswer, tag).ToLocal(&fulfilled) ||
      !v8::Function::New(context, onAnswerFailed, tag).ToLocal(&rejected) ||
      promise->Then(context, fulfilled, rejected).IsEmpty()) {
    abort();
    return;
  }
  _awaitingAnswer = true;
  // Undone by awaitScript(false) in takeAnswer() and answerFailed(), where both reactions lead.
  awaitScript(true);
}

HttpConnection* HttpConnection::awaitingAnswer(
    const v8::FunctionCallbackInfo<v8::Value>& info) {
  uint32_t sequence;
  HttpConnection* self = fromTag(info, &sequence);
  // A reaction can come late, when the connection serves another request, has left the request
  // phase or has answered already. The stored sequence is masked too, because the tag carries only
  // its low 21 bits: unmasked, the comparison would fail from sequence 2097152 on.
  if (self == nullptr || self->_phase != Phase::kRequest ||
      (self->_request.sequence & kSequenceMask) != sequence ||
      self->_request.answered) {
    return nullptr;
  }
  return self;
}

void HttpConnection::onAnswer(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::HandleScope scope(info.GetIsolate());
  HttpConnection* self = awaitingAnswer(info);
  if (self != nullptr) self->takeAnswer(info[0]);
}

void HttpConnection::onAnswerFailed(
    const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::HandleScope scope(info.GetIsolate());
  HttpConnection* self = awaitingAnswer(info);
  if (self != nullptr) self->answerFailed(info[0]);
}

// The one way out for a handler that failed: a 500 if no head was queued yet, a cut connection
// otherwise, and then the report to the server. Callers that had set r.answered clear it before
// they come here.
void HttpConnection::answerFailed(v8::Local<v8::Value> error) {
  Request& r = _request;
  _awaitingAnswer = false;
  awaitScript(false);
  // Read out now, so that the report at the end needs no member of the connection after abort().
  HttpServer* server = _server;
  v8::Isolate* isolate = _task->isolate();
  v8::Global<v8::Value> kept(isolate, error);
  if (r.headQueued) {
    // Part of the answer is out: it cannot be mended, only cut off.
    abort();
  } else {
    // 500 and the connection goes on, as after any answer.
    r.answered = true;
    const HttpServerOptions& options = server->options();
    _recording = false;
    // Records already begun for this request are removed, so that the 500 started next takes their
    // place.
    _records.erase(std::remove_if(_records.begin(), _records.end(),
                                  [&](const Record& record) {
                                    return record.sequence == r.sequence;
                                  }),
                   _records.end());
    startRecord(500);
    // A fresh head: nothing the handler gave for its own answer goes into the 500.
    AnswerHead head(options.maxAnswerFields, options.maxAnswerHeadSize);
    head.start(500, static_cast<int64_t>(time(nullptr)));
    head.add("Content-Type", 12, "text/plain; charset=utf-8", 25);
    std::string body = "500 Internal Server Error\n";
    r.headQueued = true;
    // The size is given for HEAD as well, 26 bytes, though the body is then not queued. It is read
    // before queueBytes() gets hold of the string.
    queueHead(500, &head.bytes(), body.size(), nullptr, false);
    if (!r.head) queueBytes(&body);
    answerHanded();
  }
  // Last: the error callback may close the server.
  server->reportError(kept.Get(isolate));
}

// ---- the answer
// -----------------------------------------------------------------

void HttpConnection::takeAnswer(v8::Local<v8::Value> value) {
  Request& r = _request;
  // Set before the answer is read, since its getters run script and a reaction arriving meanwhile
  // must find the request taken. The failure paths below clear it again, so that answerFailed()
  // can put a 500 in its place.
  r.answered = true;
  _awaitingAnswer = false;
  awaitScript(false);
  v8::Isolate* isolate = _task->isolate();
  v8::Local<v8::Context> context = _task->context();
  HttpPart* part = _task->part<HttpPart>();
  const HttpServerOptions& options = _server->options();
  uint32_t sequence = r.sequence;
  // To be asked after each step that can run script. Once it holds, r may describe another
  // request, and nothing more may be written to it.
  auto gone = [&]() {
    return _aborted || _request.sequence != sequence ||
           _phase != Phase::kRequest;
  };
  auto fail = [&](const std::string& text) {
    r.answered = false;
    answerFailed(
        newError(isolate, "HttpServer: " + text, ErrorKind::kTypeError));
  };
  if (!value->IsObject()) {
    fail("the answer must be an object {status, headers, body}");
    return;
  }
  v8::Local<v8::Object> answer = value.As<v8::Object>();
  v8::TryCatch tryCatch(isolate);
  // For reads that gave an empty handle. The exception of a request that is gone is dropped
  // without a report; otherwise it becomes a 500.
  auto thrown = [&]() {
    if (gone()) return;
    if (tryCatch.HasTerminated()) {
      abort();
      return;
    }
    v8::Local<v8::Value> exception = tryCatch.Exception();
    tryCatch.Reset();
    r.answered = false;
    answerFailed(exception);
  };
  v8::Local<v8::Value> statusValue;
  if (!answer->Get(context, part->key(HttpPart::kStatus)).ToLocal(&statusValue))
    return thrown();
  if (gone()) return;
  int status = 200;
  if (!statusValue->IsUndefined()) {
    double number =
        statusValue->IsNumber() ? statusValue.As<v8::Number>()->Value() : 0;
    // NaN fails too, being unequal to its own floor, and infinity fails the upper bound. 200.5 is
    // refused rather than rounded. A 101 cannot be asked for here; startWebSocket() sends it.
    if (!statusValue->IsNumber() || number != std::floor(number) ||
        number < 200 || number > 599) {
      fail("the status must be an integer from 200 to 599");
      return;
    }
    status = static_cast<int>(number);
  }
  // Without an offer from the client the webSocket field is not even read, and the answer is
  // treated as an ordinary one. The same happens when the field is not an object.
  if (r.webSocketOffer) {
    v8::Local<v8::Value> handlers;
    if (!answer->Get(context, part->key(HttpPart::kWebSocket))
             .ToLocal(&handlers))
      return thrown();
    if (gone()) return;
    if (handlers->IsObject()) {
      startWebSocket(answer, handlers.As<v8::Object>());
      return;
    }
  }
  v8::Local<v8::Value> headers;
  if (!answer->Get(context, part->key(HttpPart::kHeaders)).ToLocal(&headers))
    return thrown();
  if (gone()) return;
  AnswerHead head(options.maxAnswerFields, options.maxAnswerHeadSize);
  head.start(status, static_cast<int64_t>(time(nullptr)));
  AnswerFields fields;
  std::string error;
  if (!readFields(isolate, context, headers, &head, &fields, &error)) {
    // Text in error means a field was refused; an empty one means script threw while the headers
    // were read.
    if (!error.empty()) {
      if (!gone()) fail(error);
      return;
    }
    return thrown();
  }
  if (gone()) return;
  v8::Local<v8::Value> body;
  if (!answer->Get(context, part->key(HttpPart::kBody)).ToLocal(&body))
    return thrown();
  if (gone()) return;

  // What the body is.
  enum class Kind { kBytes, kView, kFile, kStream } kind;
  std::string bytes;
  ByteView view;
  HttpFile* file = nullptr;
  v8::Local<v8::Object> iterable;
  const char* defaultType = nullptr;
  // No body is sent as zero bytes and gets no default type.
  if (body->IsUndefined() || body->IsNull()) {
    kind = Kind::kBytes;
  } else if (body->IsString()) {
    kind = Kind::kBytes;
    utf8Of(isolate, body.As<v8::String>(), &bytes);
    // The default types set in these branches are used only if the handler named none.
    defaultType = "text/plain; charset=utf-8";
  } else if (view.set(body)) {
    kind = Kind::kView;
    defaultType = "application/octet-stream";
  } else if ((file = HttpFile::from(body)) != nullptr) {
    kind = Kind::kFile;
    defaultType = file->contentType();
  } else {
    // Tried last, after strings, bytes and files. Here the method is only checked; it is called
    // once the head is ready, and not at all if the status or a HEAD request allows no body.
    v8::Local<v8::Value> method;
    if (!body->IsObject() ||
        !body.As<v8::Object>()
             ->Get(context, v8::Symbol::GetAsyncIterator(isolate))
             .ToLocal(&method)) {
      if (tryCatch.HasCaught()) return thrown();
      fail(
          "the body must be a string, bytes, a file of HttpServer.file() or an "
          "async iterable");
      return;
    }
    if (gone()) return;
    if (!method->IsFunction()) {
      fail(
          "the body must be a string, bytes, a file of HttpServer.file() or an "
          "async iterable");
      return;
    }
    kind = Kind::kStream;
    iterable = body.As<v8::Object>();
    defaultType = "application/octet-stream";
  }
  // For bytes, views and files the real size counts, and a Content-Length from the handler has no
  // effect. Only a stream relies on it, and without one its length is unknown.
  uint64_t length = kind == Kind::kBytes  ? bytes.size()
                    : kind == Kind::kView ? view._length
                    : kind == Kind::kFile ? file->length()
                                          : fields.declaredLength;
  // An empty body needs no type. A stream of unknown length has UINT64_MAX here and so does get
  // one.
  if (!fields.hasType && defaultType != nullptr && length != 0) {
    head.add("Content-Type", 12, defaultType, strlen(defaultType));
    fields.type = defaultType;
  }
  bool bodyAllowed = statusAllowsBody(status) && !r.head;
  bool compressible =
      options.compress &&
      isCompressibleType(fields.type.data(), fields.type.size());
  // Told even when this answer goes out uncompressed: another client's Accept-Encoding could have
  // brought a compressed one, and a cache has to keep the two apart.
  bool vary = compressible && !fields.hasVary;
  // A 206 is left alone because its range counts the bytes of the representation as it is. A body
  // of 1023 bytes goes out plain, one of 1024 is compressed, and one of unknown length is
  // compressed as well.
  bool compress = compressible && r.coding != ContentCoding::kIdentity &&
                  !fields.hasEncoding && status < 300 && status != 206 &&
                  bodyAllowed &&
                  (length == UINT64_MAX || length >= kMinCompress);
  const char* encoding = compress ? codingName(r.coding) : nullptr;
  if (compress) {
    _compressor = makeCompressor(r.coding);
    // Without a compressor the answer is sent plain, and its ETag stays strong.
    if (!_compressor) {
      compress = false;
      encoding = nullptr;
    } else if (fields.strongTagAt != 0) {
      // Turns "abc" into W/"abc". A Content-Type added above does not disturb the offset, as it
      // was appended behind the tag.
      head.bytes().insert(fields.strongTagAt, "W/");
    }
  }

  startRecord(status);
  // From here on answerFailed() would cut the connection. Paths that fail before queueHead() has
  // run must set this back to false to get a 500 out.
  r.headQueued = true;
  if (!bodyAllowed) {
    // HEAD says the length GET would have; 204 and 304 say nothing.
    if (kind == Kind::kFile) {
      // take() hands the descriptor over to the caller, so it has to be closed here when nothing
      // will be sent from it.
      int fd = file->take();
      if (fd >= 0) close(fd);
    }
    _compressor.reset();
    queueHead(status, &head.bytes(), statusAllowsBody(status) ? length : 0,
              nullptr, vary);
    answerHanded();
    return;
  }
  switch (kind) {
    case Kind::kBytes:
    case Kind::kView: {
      const char* data = kind == Kind::kBytes ? bytes.data() : view._data;
      size_t size = kind == Kind::kBytes ? bytes.size() : view._length;
      // Packed before the head is queued, since the head states the packed size. Up to 65536 bytes
      // the length is thus known to the client; above that it is not.
      if (compress && size <= kWholeCompress) {
        std::string packed;
        bool ok = _compressor->write(data, size, true, &packed);
        _compressor.reset();
        if (!ok) {
          abort();
          return;
        }
        queueHead(status, &head.bytes(), packed.size(), encoding, vary);
        queueBytes(&packed);
        answerHanded();
        return;
      }
      if (compress) {
        // Compressed as the client takes it, never whole.
        if (kind == Kind::kBytes) {
          // The string moves into the connection, because the local one ends with this call while
          // the compressing goes on.
          _source.swap(bytes);
          _sourceLength = _source.size();
        } else {
          // The store is kept along with the pointer, so that the memory lasts until the last
          // piece was read.
          _sourceStore = view._store;
          _sourceData = view._data;
          _sourceLength = view._length;
        }
        _sourceOffset = 0;
        _producer = Producer::kBuffer;
        // The compressed size is not known before the end, hence UINT64_MAX. answerHanded() is not
        // called here, as the body is still to be produced.
        queueHead(status, &head.bytes(), UINT64_MAX, encoding, vary);
        flush();
        return;
      }
      queueHead(status, &head.bytes(), size, nullptr, vary);
      if (kind == Kind::kBytes) {
        queueBytes(&bytes);
      } else {
        queueView(view._store, view._data, view._length);
      }
      answerHanded();
      return;
    }
    case Kind::kFile: {
      int fd = file->take();
      if (fd < 0) {
        // Nothing is queued yet, so the marks set above are undone and the client gets a 500. A
        // file object gives its descriptor only once and cannot serve two answers.
        r.headQueued = false;
        _records.pop_back();
        _recording = false;
        fail("this file was sent already");
        return;
      }
      // Lets go of a file still held before its descriptor is overwritten.
      closeFile();
      _fileFd = fd;
      _fileOffset = file->offset();
      _fileRemaining = file->length();
      // Compressing and encrypting both need the bytes in memory, so the file is read piece by
      // piece. Only a plain connection can pass the descriptor on to queueFile().
      if (compress || _tls != nullptr) {
        queueHead(status, &head.bytes(), compress ? UINT64_MAX : length,
                  encoding, vary);
        // With nothing to read no producer is started; the body is ended and handed over at once.
        if (_fileRemaining == 0) {
          queueBody(nullptr, 0, true);
          closeFile();
          _compressor.reset();
          answerHanded();
          return;
        }
        _producer = Producer::kFile;
        flush();
        return;
      }
      queueHead(status, &head.bytes(), length, nullptr, vary);
      if (_fileRemaining == 0) {
        closeFile();
      } else {
        queueFile(_fileFd, _fileOffset, _fileRemaining);
      }
      answerHanded();
      return;
    }
    case Kind::kStream: {
      v8::Local<v8::Value> method;
      v8::Local<v8::Value> iterator;
      v8::Local<v8::Value> next;
      if (!iterable->Get(context, v8::Symbol::GetAsyncIterator(isolate))
               .ToLocal(&method) ||
          !method.As<v8::Function>()
               ->Call(context, iterable, 0, nullptr)
               .ToLocal(&iterator)) {
        // The head was not queued yet, so headQueued, the record and the compressor are taken
        // back. Left as they were, answerFailed() would cut the connection instead of sending a
        // 500.
        r.headQueued = false;
        _records.pop_back();
        _recording = false;
        _compressor.reset();
        return thrown();
      }
      if (gone()) return;
      if (!iterator->IsObject() ||
          !iterator.As<v8::Object>()
               ->Get(context, part->key(HttpPart::kNext))
               .ToLocal(&next) ||
          !next->IsFunction()) {
        r.headQueued = false;
        _records.pop_back();
        _recording = false;
        _compressor.reset();
        if (tryCatch.HasCaught()) return thrown();
        if (!gone()) fail("the body's async iterator has no next()");
        return;
      }
      if (gone()) return;
      // Held in global handles, since the pulls go on long after this call's handles are gone.
      // next is looked up once and used for the whole stream.
      _iterator.Reset(isolate, iterator.As<v8::Object>());
      _iteratorNext.Reset(isolate, next.As<v8::Function>());
      _producer = Producer::kStream;
      // A declared length counts the handler's bytes, not the compressed ones, so it is dropped
      // when compressing. takeChunk() then has nothing to check against.
      _declaredLength = compress ? UINT64_MAX : fields.declaredLength;
      _producedLength = 0;
      queueHead(status, &head.bytes(), _declaredLength, encoding, vary);
      flush();
      return;
    }
  }
}

// ---- streamed answers
// -----------------------------------------------------------

void HttpConnection::pullStream() {
  // One pull at a time: _pulling stays set until takeChunk() or releaseStream() clears it, so a
  // call in between does nothing.
  if (_pulling || _producer != Producer::kStream || _aborted ||
      !_task->hasContext())
    return;
  v8::Isolate* isolate = _task->isolate();
  v8::HandleScope handles(isolate);
  v8::Local<v8::Context> context = _task->context();
  _pulling = true;
  // The tag carries the number of the pull here, not of the request. It lets onChunk() tell the
  // current pull from one left over from an earlier stream.
  uint32_t pull = ++_pull & kSequenceMask;
  v8::TryCatch tryCatch(isolate);
  v8::Local<v8::Value> result;
  v8::Local<v8::Promise::Resolver> resolver;
  v8::Local<v8::Function> taken;
  v8::Local<v8::Function> failed;
  v8::Local<v8::Value> tag = reactionTag(pull);
  bool ok = _iteratorNext.Get(isolate)
                ->Call(context, _iterator.Get(isolate), 0, nullptr)
                .ToLocal(&result);
  // next() is script and may have ended the connection; whatever it returned or threw is then
  // dropped.
  if (_aborted) return;
  // Through a promise of our own even when next() answered at once, so
  // that a run of ready chunks takes turns instead of nesting calls.
  if (ok && v8::Promise::Resolver::New(context).ToLocal(&resolver) &&
      resolver->Resolve(context, result).IsJust() &&
      v8::Function::New(context, onChunk, tag).ToLocal(&taken) &&
      v8::Function::New(context, onChunkFailed, tag).ToLocal(&failed) &&
      !resolver->GetPromise()->Then(context, taken, failed).IsEmpty()) {
    awaitScript(true);
    return;
  }
  if (tryCatch.HasTerminated()) {
    abort();
    return;
  }
  v8::Local<v8::Value> error =
      tryCatch.HasCaught() ? tryCatch.Exception()
                           : newError(isolate, "HttpServer: next() failed");
  tryCatch.Reset();
  // The server and the error are secured before abort(), and the report comes last because its
  // callback can run script. Since the head went out already, cutting the connection is the only
  // way to tell the client.
  HttpServer* server = _server;
  v8::Global<v8::Value> kept(isolate, error);
  abort();
  server->reportError(kept.Get(isolate));
}

void HttpConnection::onChunk(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::HandleScope scope(info.GetIsolate());
  uint32_t pull;
  HttpConnection* self = fromTag(info, &pull);
  // _pulling is false once the stream was released, and the number differs once a newer pull runs.
  // In both cases the chunk has no stream to go to.
  if (self == nullptr || !self->_pulling ||
      (self->_pull & kSequenceMask) != pull)
    return;
  self->takeChunk(info[0]);
}

void HttpConnection::onChunkFailed(
    const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::HandleScope scope(isolate);
  uint32_t pull;
  HttpConnection* self = fromTag(info, &pull);
  if (self == nullptr || !self->_pulling ||
      (self->_pull & kSequenceMask) != pull)
    return;
  HttpServer* server = self->_server;
  // next() rejected after the head was queued, so no 500 is possible any more.
  self->abort();
  server->reportError(info[0]);
}

void HttpConnection::takeChunk(v8::Local<v8::Value> result) {
  // Cleared first, so that the flush at the end can lead to the next pull.
  _pulling = false;
  awaitScript(false);
  v8::Isolate* isolate = _task->isolate();
  v8::Local<v8::Context> context = _task->context();
  HttpPart* part = _task->part<HttpPart>();
  v8::TryCatch tryCatch(isolate);
  auto failWith = [&](v8::Local<v8::Value> error) {
    HttpServer* server = _server;
    v8::Global<v8::Value> kept(isolate, error);
    abort();
    server->reportError(kept.Get(isolate));
  };
  v8::Local<v8::Value> done;
  v8::Local<v8::Value> value;
  // done and value may be getters, and value is read even when done is true. An empty handle
  // without an exception means the result was no object.
  if (!result->IsObject() ||
      !result.As<v8::Object>()
           ->Get(context, part->key(HttpPart::kDone))
           .ToLocal(&done) ||
      !result.As<v8::Object>()
           ->Get(context, part->key(HttpPart::kValue))
           .ToLocal(&value)) {
    if (tryCatch.HasTerminated()) return abort();
    failWith(tryCatch.HasCaught()
                 ? tryCatch.Exception()
                 : newError(isolate,
                            "HttpServer: next() must give {value, done}",
                            ErrorKind::kTypeError));
    return;
  }
  // The getters may have ended the connection or the stream.
  if (_aborted || _producer != Producer::kStream) return;
  if (done->BooleanValue(isolate)) {
    // With 10 bytes declared and 7 produced, the client would wait for 3 that never come. Closing
    // is what shows it that the body is incomplete.
    if (_declaredLength != UINT64_MAX && _producedLength != _declaredLength) {
      failWith(newError(
          isolate, "HttpServer: the body ended before its Content-Length"));
      return;
    }
    // Released before the end is queued, so that the stream is no longer the producer and is not
    // pulled again. The compressor has to last through queueBody(), which finishes the body with
    // it.
    releaseStream();
    queueBody(nullptr, 0, true);
    _compressor.reset();
    if (_aborted) return;
    answerHanded();
    return;
  }
  std::string bytes;
  ByteView view;
  const char* data;
  size_t length;
  if (value->IsString()) {
    utf8Of(isolate, value.As<v8::String>(), &bytes);
    data = bytes.data();
    length = bytes.size();
  } else if (view.set(value)) {
    data = view._data;
    length = view._length;
  } else {
    failWith(newError(
        isolate, "HttpServer: a chunk of the body must be a string or bytes",
        ErrorKind::kTypeError));
    return;
  }
  // Written as a subtraction because _producedLength never exceeds _declaredLength, while a sum
  // could overflow. With 10 declared and 7 produced, 3 more bytes pass and 4 fail. The check
  // precedes the queueing, so no surplus byte goes out.
  if (_declaredLength != UINT64_MAX &&
      length > _declaredLength - _producedLength) {
    failWith(newError(
        isolate, "HttpServer: the body is longer than its Content-Length"));
    return;
  }
  _producedLength += length;
  // An empty chunk must not be written: in chunked coding a size of 0 ends the body, and the
  // client would take the answer for complete.
  if (length > 0) {
    if (_compressor) {
      queueBody(data, length, false);
    } else if (_chunked) {
      char size[32];
      // The size line is in hexadecimal: 300 bytes give "12c" and CRLF.
      snprintf(size, sizeof size, "%zx\r\n", length);
      std::string line = size;
      queueBytes(&line);
      // The store is set for bytes and empty for a string, whose text lies in the local bytes
      // instead.
      if (view._store) {
        queueView(view._store, data, length);
      } else {
        queueBytes(&bytes);
      }
      std::string end = "\r\n";
      queueBytes(&end);
    } else if (view._store) {
      queueView(view._store, data, length);
    } else {
      queueBytes(&bytes);
    }
  }
  if (!_aborted) flush();
}

// Lets the iterator go. With _pulling cleared, a reaction still on its way is ignored by onChunk()
// and onChunkFailed(). A producer other than the stream is left as it is.
void HttpConnection::releaseStream() {
  _iterator.Reset();
  _iteratorNext.Reset();
  _pulling = false;
  if (_producer == Producer::kStream) _producer = Producer::kNone;
}

// Reads the rest of the answer, makes the session, and only then queues the 101. Until that point
// a failure can still be answered like that of any other handler.
void HttpConnection::startWebSocket(v8::Local<v8::Object> answer,
                                    v8::Local<v8::Object> handlers) {
  Request& r = _request;
  v8::Isolate* isolate = _task->isolate();
  v8::Local<v8::Context> context = _task->context();
  const HttpServerOptions& options = _server->options();
  uint32_t sequence = r.sequence;
  auto gone = [&]() {
    return _aborted || _request.sequence != sequence ||
           _phase != Phase::kRequest;
  };
  auto fail = [&](v8::Local<v8::Value> error) {
    // As in takeAnswer(), an error is dropped if the request it belongs to is gone.
    if (gone()) return;
    r.answered = false;
    answerFailed(error);
  };
  std::string accept = acceptKey(r.webSocketKey.data(), r.webSocketKey.size());
  if (accept.empty()) {
    // Not a client's key: the upgrade is refused, not the handler.
    r.answered = false;
    refuse(400);
    return;
  }
  v8::TryCatch tryCatch(isolate);
  v8::Local<v8::Value> protocolValue;
  v8::Local<v8::Value> headers;
  if (!answer->Get(context, newKey(isolate, "protocol"))
           .ToLocal(&protocolValue) ||
      !answer->Get(context, newKey(isolate, "headers")).ToLocal(&headers)) {
    if (tryCatch.HasTerminated()) return abort();
    return fail(tryCatch.Exception());
  }
  if (gone()) return;
  std::string protocol;
  if (!protocolValue->IsUndefined() && !protocolValue->IsNull()) {
    if (!protocolValue->IsString()) {
      return fail(newError(isolate, "HttpServer: protocol must be a string",
                           ErrorKind::kTypeError));
    }
    utf8Of(isolate, protocolValue.As<v8::String>(), &protocol);
    // Only one the client offered may be chosen.
    bool offered = false;
    const std::string& list = r.webSocketProtocols;
    size_t i = 0;
    // Splits the client's list at commas and trims blanks: "chat, superchat" gives chat and
    // superchat. The bound includes the size itself, so a last empty piece is looked at as well,
    // and i = end + 1 then ends the loop. Names must match exactly, case included.
    while (i <= list.size()) {
      size_t end = list.find(',', i);
      if (end == std::string::npos) end = list.size();
      size_t a = i;
      size_t b = end;
      while (a < b && (list[a] == ' ' || list[a] == '\t')) ++a;
      while (b > a && (list[b - 1] == ' ' || list[b - 1] == '\t')) --b;
      if (list.compare(a, b - a, protocol) == 0) offered = true;
      i = end + 1;
    }
    // The empty name is refused on its own, since an empty piece, as in "a,,b", would have matched
    // it.
    if (!offered || protocol.empty()) {
      return fail(newError(
          isolate,
          "HttpServer: the client did not offer the protocol " + protocol,
          ErrorKind::kTypeError));
    }
  }
  AnswerHead head(options.maxAnswerFields, options.maxAnswerHeadSize);
  head.start(101, static_cast<int64_t>(time(nullptr)));
  AnswerFields fields;
  std::string error;
  // The handler's headers go ahead of the handshake fields appended below. What fields notes is
  // not used, as a 101 has no body.
  if (!readFields(isolate, context, headers, &head, &fields, &error)) {
    if (gone()) return;
    if (!error.empty()) {
      return fail(
          newError(isolate, "HttpServer: " + error, ErrorKind::kTypeError));
    }
    if (tryCatch.HasTerminated()) return abort();
    return fail(tryCatch.Exception());
  }
  if (gone()) return;
  DeflateAgreement deflate;
  if (options.webSocketDeflate) {
    deflate = agreeDeflate(r.webSocketExtensions.data(),
                           r.webSocketExtensions.size());
  }
  // The head is finished by hand and goes out through queueBytes(), not queueHead(). The empty
  // line at its end must come last, because what follows it is already WebSocket frames.
  std::string& bytes = head.bytes();
  bytes +=
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
  bytes += accept;
  bytes += "\r\n";
  if (!protocol.empty())
    bytes += "Sec-WebSocket-Protocol: " + protocol + "\r\n";
  if (deflate.agreed)
    bytes += "Sec-WebSocket-Extensions: " + deflate.answer + "\r\n";
  bytes += "\r\n";
  // Made before anything is queued, so that a failure here still gets a 500 rather than a broken
  // upgrade.
  std::unique_ptr<WebSocketSession> session =
      WebSocketSession::start(this, handlers, protocol, deflate);
  if (!session) {
    if (tryCatch.HasTerminated()) return abort();
    return fail(
        tryCatch.HasCaught()
            ? tryCatch.Exception()
            : newError(isolate, "HttpServer: the WebSocket could not be made"));
  }
  startRecord(101);
  r.headQueued = true;
  queueBytes(&bytes);
  // answerHanded() is not called on this path, so the record is marked and finished here.
  if (!_records.empty()) _records.back().handed = true;
  _recording = false;
  finishRecords();
  r.answerDone = true;
  // Leaving the request phase also makes gone() true and turns away late reactions in
  // awaitingAnswer().
  _phase = Phase::kWebSocket;
  _webSocket = std::move(session);
  watchIdle();
  flush();
  if (_aborted) return;
  // Comes before the input is consumed, so that the session is opened before it meets its first
  // frame.
  _webSocket->opened();
  // Frames the client sent right after its request.
  if (!_aborted) consumeInput();
}
