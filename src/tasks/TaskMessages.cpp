// Task messages: what each packet type means to the task that receives it,
// and how requests are answered.
//
// Payloads (all integers 4 bytes little-endian; "value" is one encoded
// value, left out when it would be undefined or null):
//   0 resolve     promise id [value]      6 activate    empty
//   1 reject      promise id [value]      7 execute     promise id [value]
//   2 invoke      promise id, export id,  8 exit        ignored
//                 array(receiver, args)   9 statistics  promise id
//   3 release export   export id         10 set imports value
//   4 release import   export id         11 get exports promise id
//   5 set trusted 1 byte
// Types 5 to 11 are requests only a parent makes; a child's packets of
// those types are dropped. An answer settles a promise only when it comes
// from the neighbour the request went to.
//
// A request's promise id is recorded with the neighbour it went to; when
// that neighbour ends, every request still waiting on it is rejected.
// Answers whose value is a promise are deferred until it settles.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/Check.h"
#include "base/Errors.h"
#include "base/Strings.h"
#include "runtime/ScriptExceptionScope.h"
#include "runtime/Task.h"
#include "tasks/ChildTask.h"
#include "tasks/TaskPeers.h"
#include "tasks/ValueCodec.h"

namespace {

const char kEndedBeforeAnswer[] = "The task ended before answering.";

v8::Local<v8::Value> endedError(v8::Isolate* isolate) {
  return newError(isolate, kEndedBeforeAnswer);
}

int32_t readInt32(const char* data) {
  int32_t value;
  memcpy(&value, data, 4);
  return value;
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

void answerDeferred(const v8::FunctionCallbackInfo<v8::Value>& info,
                    MessageType type) {
  v8::Isolate* isolate = info.GetIsolate();
  Task* task = Task::get(isolate);
  v8::HandleScope handleScope(isolate);
  ScriptExceptionScope exceptionScope(task);
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  int32_t peer = dataField(context, info.Data(), "task");
  promiseid_t promise = dataField(context, info.Data(), "promise");
  TaskPeers* peers = TaskPeers::of(task);
  peers->sendPromiseMessage(peers->findPeer(peer), type, promise, info[0]);
}

void onAnswerFulfilled(const v8::FunctionCallbackInfo<v8::Value>& info) {
  answerDeferred(info, kResolvePromise);
}

void onAnswerRejected(const v8::FunctionCallbackInfo<v8::Value>& info) {
  answerDeferred(info, kRejectPromise);
}

// An answer to a request of ours: only the neighbour that was asked may
// give it. A refused value breaks the sender, and the request settles as
// for a neighbour that ended.
void settleAnswer(Task* task, ChildTask* peer, int32_t type, const char* data,
                  size_t length) {
  if (length < sizeof(promiseid_t)) return;
  promiseid_t promise = readInt32(data);
  if (!task->promiseOwnedBy(promise, peer->_id)) return;
  v8::Isolate* isolate = task->isolate();
  v8::Local<v8::Value> value =
      length > 4 ? decodeValue(task, peer->_id, data + 4, length - 4)
                 : v8::Undefined(isolate).As<v8::Value>();
  if (value.IsEmpty()) {
    task->rejectPromise(promise, endedError(isolate));
  } else if (type == kResolvePromise) {
    task->resolvePromise(promise, value);
  } else {
    task->rejectPromise(promise, value);
  }
}

void runExecute(TaskPeers* peers, ChildTask* peer, const char* data,
                size_t length) {
  Task* task = peers->task();
  v8::Isolate* isolate = task->isolate();
  promiseid_t promise = readInt32(data);
  v8::Local<v8::Value> failure;
  {
    v8::TryCatch tryCatch(isolate);
    tryCatch.SetCaptureMessage(true);
    v8::Local<v8::Value> name =
        decodeValue(task, peer->_id, data + 4, length - 4);
    if (name.IsEmpty()) return;
    std::string path;
    if (toUtf8(isolate, name, &path)) task->runFile(path.c_str());
    if (tryCatch.HasCaught()) failure = describeException(task, tryCatch);
  }
  if (failure.IsEmpty()) {
    peers->sendResolve(peer, promise, v8::Local<v8::Value>());
  } else {
    peers->sendReject(peer, promise, failure);
  }
}

}  // namespace

void TaskPeers::handleMessage(int32_t type, const char* data, size_t length,
                              void* userData) {
  ChildTask* peer = static_cast<ChildTask*>(userData);
  Task* task = peer->_task;
  TaskPeers* peers = TaskPeers::of(task);
  bool fromParent = peer == peers->_parent;
  // Each packet is one callback for the time limit.
  task->watchdog().running();

  // Releases and acknowledgements (one with every call) run no script and
  // make no value: they skip the scopes the others need.
  if (type == kReleaseExport || type == kReleaseImport) {
    // A parent's packets are trusted to be well formed; a child's are
    // not, and a malformed one is dropped.
    if (fromParent) {
      ISLE_CHECK(length == sizeof(exportid_t));
    } else if (length != sizeof(exportid_t)) {
      return;
    }
    exportid_t id = readInt32(data);
    if (type == kReleaseExport) {
      peers->releaseExport(peer->_id, id);
    } else {
      peers->releaseImport(peer, id);
    }
    return;
  }

  v8::Isolate* isolate = task->isolate();
  v8::HandleScope handleScope(isolate);
  TaskContextScope contextScope(task);
  if (type == kResolvePromise || type == kRejectPromise) {
    // Settling reports what the reactions throw.
    settleAnswer(task, peer, type, data, length);
    return;
  }
  ScriptExceptionScope exceptionScope(task);

  if (static_cast<uint32_t>(type) > kGetExports) return;
  if (type >= kSetTrusted && !fromParent) return;

  switch (type) {
    case kInvokeExport:
      peers->serveCall(peer, data, length);
      break;
    case kSetTrusted:
      ISLE_CHECK(length == sizeof(bool));
      task->setTrusted(data[0] != 0);
      break;
    case kActivate:
      task->activate();
      break;
    case kExecute:
      ISLE_CHECK(length >= sizeof(promiseid_t));
      runExecute(peers, peer, data, length);
      break;
    case kExit:
      fflush(stdout);
      exit(1);
    case kGetStatistics:
      if (length < sizeof(promiseid_t)) return;
      peers->sendResolve(peer, readInt32(data), task->statistics());
      break;
    case kSetImports: {
      v8::Local<v8::Value> imports = decodeValue(task, peer->_id, data, length);
      if (!imports.IsEmpty()) task->_importsValue.Reset(isolate, imports);
      break;
    }
    case kGetExports: {
      promiseid_t promise;
      ISLE_CHECK(length == sizeof(promise));
      promise = readInt32(data);
      v8::Local<v8::Value> exports;
      if (!task->_exportsValue.IsEmpty()) {
        exports = task->_exportsValue.Get(isolate);
      }
      peers->sendResolve(peer, promise, exports);
      break;
    }
  }
}

void TaskPeers::sendPromiseMessage(ChildTask* peer, MessageType type,
                                   promiseid_t id, v8::Local<v8::Value> value) {
  if (peer == nullptr) {
    fflush(stdout);
    fputs("Sending to a NULL task.\n", stderr);
    return;
  }
  // The neighbour has ended; encoding for it would only pin exports.
  if (peer->_gone) return;
  // Script stopped for the time limit: the task ends without answering.
  if (_task->watchdog().ending()) return;
  Borrowed<PacketBuffer> borrowed(&_answer);
  PacketBuffer& bytes = borrowed.get();
  bytes.resize(sizeof(promiseid_t));
  memcpy(bytes.data(), &id, sizeof(id));
  // A rejection with an error carries the error's description (where it
  // was thrown), not the error value itself.
  if (type == kRejectPromise && !value.IsEmpty() && value->IsNativeError()) {
    value = describeError(_task, v8::Exception::CreateMessage(_isolate, value));
  }
  v8::Local<v8::Value> exception;
  if (!value.IsEmpty() && !value->IsUndefined() && !value->IsNull() &&
      !encodeValue(_task, peer->_id, &bytes, value, &exception)) {
    // The value cannot be sent; the requester learns why instead of
    // waiting for good.
    type = kRejectPromise;
    v8::Local<v8::Value> ignored;
    if (exception.IsEmpty() ||
        !encodeValue(_task, peer->_id, &bytes, exception, &ignored)) {
      bytes.resize(sizeof(promiseid_t));
    }
    exception.Clear();
  }
  peer->send(type, &bytes);
  // A getter that threw while the value was read: the answer went with
  // undefined in its place, and the exception goes to the caller's scope.
  if (!exception.IsEmpty()) _isolate->ThrowException(exception);
}

namespace {

void sendAnswer(TaskPeers* peers, ChildTask* peer, promiseid_t id,
                v8::Local<v8::Value> value, MessageType type) {
  v8::Isolate* isolate = peers->task()->isolate();
  if (value.IsEmpty() || !value->IsPromise()) {
    peers->sendPromiseMessage(peer, type, id, value);
    return;
  }
  // The answer follows the promise, whichever way it settles.
  v8::HandleScope handleScope(isolate);
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::Object> data = v8::Object::New(isolate);
  setField(context, data, newKey(isolate, "task"),
           v8::Integer::New(isolate, peer != nullptr ? peer->_id : -1));
  setField(context, data, newKey(isolate, "promise"),
           v8::Integer::New(isolate, id));
  v8::Local<v8::Function> fulfilled;
  v8::Local<v8::Function> rejected;
  if (!v8::Function::New(context, onAnswerFulfilled, data)
           .ToLocal(&fulfilled) ||
      !v8::Function::New(context, onAnswerRejected, data).ToLocal(&rejected)) {
    return;
  }
  value.As<v8::Promise>()->Then(context, fulfilled, rejected).IsEmpty();
  isolate->PerformMicrotaskCheckpoint();
}

}  // namespace

void TaskPeers::sendResolve(ChildTask* peer, promiseid_t id,
                            v8::Local<v8::Value> value) {
  sendAnswer(this, peer, id, value, kResolvePromise);
}

void TaskPeers::sendReject(ChildTask* peer, promiseid_t id,
                           v8::Local<v8::Value> value) {
  sendAnswer(this, peer, id, value, kRejectPromise);
}

v8::Local<v8::Promise> TaskPeers::sendRequest(ChildTask* peer, MessageType type,
                                              PacketBuffer* payload) {
  // The promise belongs to the caller's handle scope.
  bool answerable = peer != nullptr && !peer->_gone;
  v8::Local<v8::Promise> promise;
  promiseid_t id = _task->newPromise(
      answerable ? peer->_id : PromiseTable::kNoOwner, &promise);
  memcpy(payload->data(), &id, sizeof(id));
  if (answerable) {
    peer->send(type, payload);
    return promise;
  }
  // Nobody will ever answer. The reactions run once the calling script
  // returns, as for any promise rejected from script.
  v8::HandleScope scope(_isolate);
  _task->rejectPromiseInScript(id, endedError(_isolate));
  return promise;
}

void TaskPeers::peerGone(ChildTask* peer) {
  if (peer->_gone) return;
  peer->_gone = true;
  // Settling runs script, which may ask the same neighbour again; those
  // requests fail at once now that it is marked gone.
  for (promiseid_t id : _task->promisesOwnedBy(peer->_id)) {
    v8::HandleScope handleScope(_isolate);
    _task->rejectPromise(id, endedError(_isolate));
  }
  releasePeerReferences(peer->_id);
  dropCalledImports(peer);
}
