#include "tasks/PeerMessages.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/Errors.h"
#include "base/Strings.h"
#include "runtime/CallbackScope.h"
#include "runtime/Reports.h"
#include "runtime/ScriptExceptionScope.h"
#include "tasks/Neighbour.h"
#include "tasks/Neighbours.h"
#include "tasks/PeerExports.h"
#include "tasks/PeerGlobals.h"
#include "tasks/PeerImports.h"

namespace {

const char kEndedBeforeAnswer[] = "The task ended before answering.";
const char kReleasedCall[] = "This proxy was released; it cannot be called.";

// More arguments than a script call could take are refused.
constexpr uint32_t kMaxArguments = 65535;

v8::Local<v8::Value> endedError(v8::Isolate* isolate) {
  return newError(isolate, kEndedBeforeAnswer);
}

int32_t dataField(v8::Local<v8::Context> context, v8::Local<v8::Value> data,
                  const char* name) {
  v8::Isolate* isolate = context->GetIsolate();
  v8::Local<v8::Value> value;
  if (!data->IsObject() || !data.As<v8::Object>()
                                ->Get(context, newKey(isolate, name))
                                .ToLocal(&value)) {
    return -1;
  }
  return value->Int32Value(context).FromMaybe(-1);
}

}  // namespace

void PeerMessages::onPacket(int32_t type, const char* data, size_t length,
                            void* userData) {
  Neighbour* peer = static_cast<Neighbour*>(userData);
  Task* task = peer->owner();
  bool fromParent = peer == task->part<Neighbours>()->parent();
  // Each packet is one callback for the time limit.
  task->watchdog().running();
  if (!isMessageType(type)) return;
  // Requests only a parent makes: a child's are dropped.
  if (type >= kSetTrusted && !fromParent) return;
  // A malformed packet is dropped, whoever sent it.
  Payload payload;
  if (!readPayload(type, data, length, &payload)) return;
  task->part<PeerMessages>()->handle(peer, type, payload);
}

void PeerMessages::handle(Neighbour* peer, int32_t type,
                          const Payload& payload) {
  Task* task = this->task();
  // Releases and acknowledgements (one with every call) run no script and
  // make no value: they skip the scopes the others need.
  if (type == kReleaseExport) {
    task->part<PeerExports>()->release(peer->id(), payload.exportId);
    return;
  }
  if (type == kReleaseImport) {
    task->part<PeerImports>()->acknowledged(peer, payload.exportId);
    return;
  }
  if (type == kResolvePromise || type == kRejectPromise) {
    // Settling reports what the reactions throw.
    CallbackScope scope(task, CallbackScope::kCallerCatches);
    settleAnswer(peer, type, payload);
    return;
  }
  CallbackScope scope(task);
  switch (type) {
    case kInvokeExport:
      serveCall(peer, payload);
      break;
    case kSetTrusted:
      task->setTrusted(payload.flag);
      break;
    case kActivate:
      task->activate();
      break;
    case kExecute:
      runExecute(peer, payload);
      break;
    case kExit:
      fflush(stdout);
      exit(1);
    case kGetStatistics:
      sendResolve(peer, payload.promise, task->statistics());
      break;
    case kSetImports: {
      v8::Local<v8::Value> imports = decode(peer, payload);
      if (!imports.IsEmpty()) task->part<PeerGlobals>()->setImports(imports);
      break;
    }
    case kGetExports:
      sendResolve(peer, payload.promise, task->part<PeerGlobals>()->exports());
      break;
  }
}

v8::Local<v8::Value> PeerMessages::decode(Neighbour* peer,
                                          const Payload& payload) {
  Task* task = this->task();
  if (payload.valueLength == 0) return v8::Undefined(task->isolate());
  PeerCodec codec(task, peer->id());
  return decodeValue(task, &codec, payload.value, payload.valueLength);
}

// An answer to a request of ours: only the neighbour that was asked may
// give it. A refused value breaks the sender, and the request settles as
// for a neighbour that ended.
void PeerMessages::settleAnswer(Neighbour* peer, int32_t type,
                                const Payload& payload) {
  Task* task = this->task();
  if (!task->promiseOwnedBy(payload.promise, peer->id())) return;
  v8::Local<v8::Value> value = decode(peer, payload);
  if (value.IsEmpty()) {
    task->rejectPromise(payload.promise, endedError(task->isolate()));
  } else if (type == kResolvePromise) {
    task->resolvePromise(payload.promise, value);
  } else {
    task->rejectPromise(payload.promise, value);
  }
}

void PeerMessages::runExecute(Neighbour* peer, const Payload& payload) {
  Task* task = this->task();
  v8::Isolate* isolate = task->isolate();
  v8::Local<v8::Value> failure;
  v8::Local<v8::Promise> completion;
  {
    v8::TryCatch tryCatch(isolate);
    tryCatch.SetCaptureMessage(true);
    v8::Local<v8::Value> name = decode(peer, payload);
    if (name.IsEmpty()) return;
    std::string path;
    if (toUtf8(isolate, name, &path)) task->runFile(path.c_str(), &completion);
    if (tryCatch.HasCaught()) failure = describeException(task, tryCatch);
  }
  if (failure.IsEmpty()) {
    // An ES module is answered once its top-level await has settled.
    sendResolve(peer, payload.promise, describedCompletion(task, completion));
  } else {
    sendReject(peer, payload.promise, failure);
  }
}

void PeerMessages::serveCall(Neighbour* peer, const Payload& payload) {
  Task* task = this->task();
  v8::Local<v8::Value> result;
  v8::Local<v8::Value> failure;
  {
    v8::TryCatch tryCatch(task->isolate());
    result = invokeExport(peer, payload);
    if (tryCatch.HasCaught()) {
      failure = describeException(task, tryCatch);
      result.Clear();
    }
  }
  if (!failure.IsEmpty()) {
    sendReject(peer, payload.promise, failure);
  } else {
    sendResolve(peer, payload.promise, result);
  }
}

v8::Local<v8::Value> PeerMessages::invokeExport(Neighbour* peer,
                                                const Payload& payload) {
  Task* task = this->task();
  v8::Isolate* isolate = task->isolate();
  v8::EscapableHandleScope scope(isolate);
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  PeerExports* exports = task->part<PeerExports>();
  exportid_t id = payload.exportId;
  v8::Local<v8::Function> function = exports->heldBy(peer->id(), id);
  v8::Local<v8::Value> result;
  if (function.IsEmpty()) {
    fprintf(stdout,
            "%s: That's not an export we have (exportId=%d, exports = %zu)\n",
            task->name().c_str(), id, exports->size());
  } else {
    // Element 0 is the receiver, the rest are the arguments: in the list
    // kept for that, unless a call served from inside this one has it.
    Borrowed<std::vector<v8::Local<v8::Value>>> borrowed(&_callValues);
    std::vector<v8::Local<v8::Value>>& values = borrowed.get();
    PeerCodec codec(task, peer->id());
    decodeList(task, &codec, payload.value, payload.valueLength, &values);
    // A refused message has broken the caller; nothing is called for it.
    if (peer->gone()) return v8::Local<v8::Value>();
    v8::Local<v8::Value> receiver =
        values.empty() ? v8::Undefined(isolate).As<v8::Value>() : values[0];
    size_t argc = values.empty() ? 0 : values.size() - 1;
    if (argc > kMaxArguments) {
      throwError(isolate, "Too many arguments in a remote call",
                 ErrorKind::kRangeError);
    } else if (!function
                    ->Call(context, receiver, static_cast<int>(argc),
                           argc == 0 ? nullptr : values.data() + 1)
                    .ToLocal(&result)) {
      result.Clear();
    }
  }
  peer->sendRelease(kReleaseImport, id);
  if (result.IsEmpty()) return result;
  return scope.Escape(result);
}

void PeerMessages::callProxy(Task* task,
                             const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = task->isolate();
  // Imports are decoded before an activation replaces the context; the
  // promise and any error must come from the task's current context, where
  // the calling script runs, or `instanceof` would fail there.
  TaskContextScope contextScope(task);
  v8::Local<v8::Context> context = contextScope.context();
  ImportRecord* record = PeerImports::recordOf(info);
  if (record->released()) {
    v8::Local<v8::Promise::Resolver> resolver;
    if (!v8::Promise::Resolver::New(context).ToLocal(&resolver)) return;
    resolver->Reject(context, newError(isolate, kReleasedCall)).IsNothing();
    info.GetReturnValue().Set(resolver->GetPromise());
    return;
  }

  Neighbour* peer = task->part<Neighbours>()->find(record->peer());
  if (peer == nullptr) {
    ScriptExceptionScope exceptionScope(task);
    throwError(isolate, "Invoking a function on a nonexistant task.");
    return;
  }

  // A plain call hands the engine's default receiver, a global object of
  // this task; sent along, it would export every function of the global
  // (Task, File, exit ...) to the neighbour.
  v8::Local<v8::Value> receiver = info.This();
  if (task->isGlobalObject(receiver)) receiver = v8::Undefined(isolate);
  size_t count = static_cast<size_t>(info.Length()) + 1;
  v8::Local<v8::Value> inPlace[8];
  std::vector<v8::Local<v8::Value>> many;
  v8::Local<v8::Value>* elements = inPlace;
  if (count > 8) {
    many.resize(count);
    elements = many.data();
  }
  elements[0] = receiver;
  for (size_t i = 1; i < count; ++i)
    elements[i] = info[static_cast<int>(i - 1)];

  EncodedPacket packet(task, peer, kInvokeExport);
  packet.exportId(record->exportId());
  if (!packet.encodeList(elements, count)) return;
  task->part<PeerImports>()->called(peer, record);
  info.GetReturnValue().Set(packet.request());
}

void PeerMessages::sendPromiseMessage(Neighbour* peer, MessageType type,
                                      promiseid_t id,
                                      v8::Local<v8::Value> value) {
  Task* task = this->task();
  v8::Isolate* isolate = task->isolate();
  if (peer == nullptr) {
    writeReport(task, ReportKind::kNoTask, "Sending to a NULL task.\n");
    return;
  }
  // The neighbour has ended; encoding for it would only pin exports.
  if (peer->gone()) return;
  // Script stopped for the time limit: the task ends without answering.
  if (task->watchdog().ending()) return;
  Borrowed<PacketBuffer> borrowed(&_answer);
  PacketBuffer& bytes = borrowed.get();
  PayloadWriter(&bytes).promiseId(id);
  size_t fields = bytes.size();
  // A rejection with an error carries the error's description (where it
  // was thrown), not the error value itself.
  if (type == kRejectPromise && !value.IsEmpty() && value->IsNativeError()) {
    value = describeError(task, v8::Exception::CreateMessage(isolate, value));
  }
  PeerCodec codec(task, peer->id());
  v8::Local<v8::Value> exception;
  if (!value.IsEmpty() && !value->IsUndefined() && !value->IsNull() &&
      !encodeValue(task, &codec, &bytes, value, &exception)) {
    // The value cannot be sent; the requester learns why instead of
    // waiting for good.
    type = kRejectPromise;
    v8::Local<v8::Value> ignored;
    if (exception.IsEmpty() ||
        !encodeValue(task, &codec, &bytes, exception, &ignored)) {
      bytes.resize(fields);
    }
    exception.Clear();
  }
  peer->send(type, &bytes);
  // A getter that threw while the value was read: the answer went with
  // undefined in its place, and the exception goes to the caller's scope.
  if (!exception.IsEmpty()) isolate->ThrowException(exception);
}

void PeerMessages::answerDeferred(
    Task* task, const v8::FunctionCallbackInfo<v8::Value>& info,
    MessageType type) {
  ScriptExceptionScope exceptionScope(task);
  v8::Local<v8::Context> context = info.GetIsolate()->GetCurrentContext();
  int32_t peer = dataField(context, info.Data(), "task");
  promiseid_t promise = dataField(context, info.Data(), "promise");
  task->part<PeerMessages>()->sendPromiseMessage(
      task->part<Neighbours>()->find(peer), type, promise, info[0]);
}

void PeerMessages::answerFulfilled(
    Task* task, const v8::FunctionCallbackInfo<v8::Value>& info) {
  answerDeferred(task, info, kResolvePromise);
}

void PeerMessages::answerRejected(
    Task* task, const v8::FunctionCallbackInfo<v8::Value>& info) {
  answerDeferred(task, info, kRejectPromise);
}

void PeerMessages::sendAnswer(Neighbour* peer, promiseid_t id,
                              v8::Local<v8::Value> value, MessageType type) {
  v8::Isolate* isolate = task()->isolate();
  if (value.IsEmpty() || !value->IsPromise()) {
    sendPromiseMessage(peer, type, id, value);
    return;
  }
  // The answer follows the promise, whichever way it settles.
  v8::HandleScope handleScope(isolate);
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::Object> data = v8::Object::New(isolate);
  setField(context, data, newKey(isolate, "task"),
           v8::Integer::New(isolate, peer != nullptr ? peer->id() : -1));
  setField(context, data, newKey(isolate, "promise"),
           v8::Integer::New(isolate, id));
  v8::Local<v8::Function> fulfilled;
  v8::Local<v8::Function> rejected;
  if (!v8::Function::New(context, taskFunction<answerFulfilled>, data)
           .ToLocal(&fulfilled) ||
      !v8::Function::New(context, taskFunction<answerRejected>, data)
           .ToLocal(&rejected)) {
    return;
  }
  value.As<v8::Promise>()->Then(context, fulfilled, rejected).IsEmpty();
  isolate->PerformMicrotaskCheckpoint();
}

void PeerMessages::sendResolve(Neighbour* peer, promiseid_t id,
                               v8::Local<v8::Value> value) {
  sendAnswer(peer, id, value, kResolvePromise);
}

void PeerMessages::sendReject(Neighbour* peer, promiseid_t id,
                              v8::Local<v8::Value> value) {
  sendAnswer(peer, id, value, kRejectPromise);
}

v8::Local<v8::Promise> PeerMessages::sendRequest(Neighbour* peer,
                                                 MessageType type,
                                                 PacketBuffer* payload) {
  Task* task = this->task();
  // The promise belongs to the caller's handle scope.
  bool answerable = peer != nullptr && !peer->gone();
  v8::Local<v8::Promise> promise;
  promiseid_t id = task->newPromise(
      answerable ? peer->id() : PromiseTable::kNoOwner, &promise);
  fillPromiseId(payload, id);
  if (answerable) {
    peer->send(type, payload);
    return promise;
  }
  // Nobody will ever answer. The reactions run once the calling script
  // returns, as for any promise rejected from script.
  v8::HandleScope scope(task->isolate());
  task->rejectPromiseInScript(id, endedError(task->isolate()));
  return promise;
}

void PeerMessages::peerGone(Neighbour* peer) {
  if (peer->gone()) return;
  peer->markGone();
  Task* task = this->task();
  // Settling runs script, which may ask the same neighbour again; those
  // requests fail at once now that it is marked gone.
  for (promiseid_t id : task->promisesOwnedBy(peer->id())) {
    v8::HandleScope handleScope(task->isolate());
    task->rejectPromise(id, endedError(task->isolate()));
  }
  if (PeerExports* exports = task->findPart<PeerExports>()) {
    exports->releaseAll(peer->id());
  }
  if (PeerImports* imports = task->findPart<PeerImports>()) {
    imports->dropCalls(peer);
  }
}

void PeerMessages::breakPeer(Neighbour* peer, ReportKind kind,
                             const char* before, const char* after) {
  if (peer == nullptr || peer->gone()) return;
  std::string who = peer->isParent() ? std::string("the parent")
                                     : "task " + std::to_string(peer->id());
  writeReport(task(), kind,
              task()->prefix() + ": " + before + who + after + "; " +
                  (peer->isParent() ? "leaving it" : "ending it") + ".\n");
  peer->killProcess();
  peer->channel().close();
  peerGone(peer);
}

void PeerMessages::onStalled(void* userData) {
  Neighbour* peer = static_cast<Neighbour*>(userData);
  Task* task = peer->owner();
  // Rejecting what waits on it reports what the reactions throw.
  CallbackScope scope(task, CallbackScope::kCallerCatches);
  task->part<PeerMessages>()->breakPeer(
      peer, ReportKind::kStalled, "",
      " took nothing of what it is owed within its stall timeout");
}

void PeerMessages::onParentGone(void* userData) {
  Neighbour* parent = static_cast<Neighbour*>(userData);
  Task* task = parent->owner();
  CallbackScope scope(task, CallbackScope::kCallerCatches);
  task->part<PeerMessages>()->peerGone(parent);
}

exportid_t PeerCodec::exportFunction(v8::Local<v8::Function> function) {
  return _task->part<PeerExports>()->add(function, _peer);
}

void PeerCodec::releaseExport(exportid_t id) {
  _task->part<PeerExports>()->release(_peer, id);
}

v8::MaybeLocal<v8::Function> PeerCodec::importFunction(exportid_t id) {
  return _task->part<PeerImports>()->make(
      _peer, id, taskFunction<PeerMessages::callProxy>);
}

DecodeBudget PeerCodec::decodeBudget() {
  // A neighbour no longer listed has the default budget, as the parent has.
  Neighbour* neighbour = _task->part<Neighbours>()->find(_peer);
  return neighbour != nullptr ? neighbour->decodeBudget() : DecodeBudget();
}

void PeerCodec::refuse(const char* what, uint64_t bound) {
  char why[128];
  snprintf(why, sizeof(why), ": it would decode to more than %llu %s",
           static_cast<unsigned long long>(bound), what);
  _task->part<PeerMessages>()->breakPeer(_task->part<Neighbours>()->find(_peer),
                                         ReportKind::kRefused,
                                         "refused a message from ", why);
}

EncodedPacket::EncodedPacket(Task* task, Neighbour* peer, MessageType type)
    : _task(task),
      _peer(peer),
      _type(type),
      _codec(task, peer->id()),
      _borrowed(task->part<PeerMessages>()->requestBuffer()),
      _payload(_borrowed.get()) {
  if (isAnsweredRequest(type)) reservePromiseId(&_payload);
}

bool EncodedPacket::check(bool encoded) {
  if (encoded) return true;
  if (!_exception.IsEmpty()) _task->isolate()->ThrowException(_exception);
  _exception.Clear();
  return false;
}

bool EncodedPacket::encode(v8::Local<v8::Value> value) {
  v8::Local<v8::Value> exception;
  bool encoded = encodeValue(_task, &_codec, &_payload, value, &exception);
  if (_exception.IsEmpty()) _exception = exception;
  return check(encoded);
}

bool EncodedPacket::encodeList(const v8::Local<v8::Value>* values,
                               size_t count) {
  v8::Local<v8::Value> exception;
  bool encoded =
      ::encodeList(_task, &_codec, &_payload, values, count, &exception);
  if (_exception.IsEmpty()) _exception = exception;
  return check(encoded);
}

void EncodedPacket::rethrow() {
  if (!_exception.IsEmpty()) _task->isolate()->ThrowException(_exception);
  _exception.Clear();
}

void EncodedPacket::send() {
  _peer->send(_type, &_payload);
  rethrow();
}

v8::Local<v8::Promise> EncodedPacket::request() {
  v8::Local<v8::Promise> promise =
      _task->part<PeerMessages>()->sendRequest(_peer, _type, &_payload);
  rethrow();
  return promise;
}
