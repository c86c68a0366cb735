// The script binding of a neighbour: the `Task` constructor and the Task
// object's members, the `parent` object of a child, and what becomes of a
// ChildTask when its process ends, its handles close or its task ends.
#include "tasks/ChildTask.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/Errors.h"
#include "base/Strings.h"
#include "runtime/CallbackScope.h"
#include "runtime/Program.h"
#include "runtime/ScriptExceptionScope.h"
#include "runtime/Task.h"
#include "tasks/Neighbours.h"
#include "tasks/PeerGlobals.h"
#include "tasks/PeerMessages.h"
#include "tasks/TaskOutput.h"

namespace {

// How many ended children between two hints to the collector.
constexpr uint32_t kEndedChildrenPerCollection = 64;

// Where a Task object keeps its onExit: a hidden property, so the callback
// lives and dies with the object.
v8::Local<v8::Private> onExitKey(v8::Isolate* isolate) {
  return v8::Private::ForApi(isolate, newKey(isolate, "onExit"));
}

void trustedGetter(const v8::FunctionCallbackInfo<v8::Value>& info) {
  // The parent keeps no copy of the flag it sent.
  info.GetReturnValue().Set(false);
}

// The ends of the parent's pipe in a child: descriptor 0 to read, 3 to
// write and the bulk socket on 4 for a pair of one-way pipes, or a socket
// on 0 both ways (a parent whose pipes would be cut down passes its socket
// on 3 and 4 as well; those copies are not needed).
void parentPipeEnds(int* readFd, int* writeFd, int* bulkFd) {
  *readFd = 0;
  *writeFd = 0;
  *bulkFd = -1;
  struct stat in;
  struct stat out;
  struct stat bulk;
  bool hasBulk = fstat(4, &bulk) == 0 && S_ISSOCK(bulk.st_mode);
  if (fstat(0, &in) != 0 || fstat(3, &out) != 0) return;
  if (S_ISFIFO(in.st_mode) && S_ISFIFO(out.st_mode)) {
    *writeFd = 3;
    if (hasBulk) *bulkFd = 4;
  } else if (S_ISSOCK(in.st_mode) && in.st_dev == out.st_dev &&
             in.st_ino == out.st_ino) {
    close(3);
    if (hasBulk && bulk.st_dev == in.st_dev && bulk.st_ino == in.st_ino)
      close(4);
  }
}

// The script object of a ChildTask: tag and native in its two fields.
v8::Local<v8::Object> wrapperObject(Task* task, v8::Local<v8::Context> context,
                                    ChildTask* native) {
  v8::Isolate* isolate = task->isolate();
  v8::Local<v8::Object> object;
  if (!task->wrapperTemplate(ChildTask::kTag)
           ->NewInstance(context)
           .ToLocal(&object)) {
    return object;
  }
  object->SetInternalField(
      0, v8::External::New(isolate, const_cast<void*>(ChildTask::kTag)));
  object->SetInternalField(1, v8::External::New(isolate, native));
  return object;
}

}  // namespace

const char ChildTask::kTagValue = 0;

void ChildTask::setTrusted(ChildTask* child,
                           const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  char byte = info[0]->BooleanValue(isolate) ? 1 : 0;
  // Every context of a task shares its values: a context made after a
  // trusted one could reach the trusted one through them. Withdrawing trust
  // is refused rather than offered in a form that does not hold.
  if (byte == 0 && child->_activatedTrusted) {
    throwError(isolate,
               "Trust cannot be withdrawn from a task that was activated "
               "trusted; start a new Task instead");
    return;
  }
  // The walls of an untrusted child cannot be taken down, and a process
  // that has run untrusted code may be compromised.
  if (byte != 0 && child->_ranUntrusted) {
    throwError(isolate,
               "Trust cannot be granted to a task that has run untrusted; "
               "start a new Task instead");
    return;
  }
  child->_trustedSent = byte != 0;
  child->send(kSetTrusted, &byte, 1);
}

void ChildTask::setImports(ChildTask* child,
                           const v8::FunctionCallbackInfo<v8::Value>& info) {
  // Nothing reaches a child that has gone, and functions encoded for it
  // would stay exported for good.
  if (child->gone()) return;
  EncodedPacket packet(child->_task, child, kSetImports);
  if (!packet.encode(info[0])) return;
  packet.send();
}

// getExports and statistics: a request that is only a promise id.
template <MessageType Type>
void ChildTask::sendBareRequest(
    ChildTask* child, const v8::FunctionCallbackInfo<v8::Value>& info) {
  ScriptExceptionScope exceptionScope(child->_task);
  if (!child->ensureStarted()) return;
  info.GetReturnValue().Set(EncodedPacket(child->_task, child, Type).request());
}

void ChildTask::onExitGetter(ChildTask* child,
                             const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  ScriptExceptionScope exceptionScope(child->_task);
  v8::Local<v8::Value> callback;
  if (info.Data()
          .As<v8::Object>()
          ->GetPrivate(isolate->GetCurrentContext(), onExitKey(isolate))
          .ToLocal(&callback)) {
    info.GetReturnValue().Set(callback);
  }
}

void ChildTask::onExitSetter(ChildTask* child,
                             const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  ScriptExceptionScope exceptionScope(child->_task);
  info.Data()
      .As<v8::Object>()
      ->SetPrivate(isolate->GetCurrentContext(), onExitKey(isolate), info[0])
      .IsNothing();
}

void ChildTask::activate(ChildTask* child,
                         const v8::FunctionCallbackInfo<v8::Value>& info) {
  ScriptExceptionScope exceptionScope(child->_task);
  if (!child->ensureStarted()) return;
  if (child->_trustedSent) {
    child->_activatedTrusted = true;
  } else {
    child->_ranUntrusted = true;
  }
  child->send(kActivate, nullptr, 0);
}

void ChildTask::execute(ChildTask* child,
                        const v8::FunctionCallbackInfo<v8::Value>& info) {
  ScriptExceptionScope exceptionScope(child->_task);
  if (!child->ensureStarted()) return;
  EncodedPacket packet(child->_task, child, kExecute);
  v8::Local<v8::Value> name = info[0];
  if (!child->gone() && !name->IsUndefined() && !name->IsNull() &&
      !packet.encode(name)) {
    return;
  }
  info.GetReturnValue().Set(packet.request());
}

void ChildTask::kill(ChildTask* child,
                     const v8::FunctionCallbackInfo<v8::Value>& info) {
  // After the exit notification the process id may belong to another
  // process; before it the child is at worst a zombie we still own. A
  // child never started is started, so that it ends as a killed one does.
  ScriptExceptionScope exceptionScope(child->_task);
  if (!child->ensureStarted()) return;
  child->_process.signal(SIGTERM);
}

void ChildTask::killProcess() { _process.signal(SIGKILL); }

ChildTask::ChildTask(Task* task)
    : ScriptWrapped<ChildTask>(task), Neighbour(task) {
  channel().setClosedCallback(onChannelClosed, this);
}

ChildTask::~ChildTask() {
  // Once the task's neighbours have ended (task end) there is no list left.
  Neighbours* neighbours = _task->findPart<Neighbours>();
  if (neighbours != nullptr) neighbours->forget(this);
  closeOutput();
}

void ChildTask::closeOutput() {
  if (_output == nullptr) return;
  _output->setEndCallback(nullptr, nullptr);
  _output->close();
  _output = nullptr;
}

void ChildTask::closeHandles() {
  if (_closing) return;
  _closing = true;
  dropQueued();
  _process.forget();
  // Each handle that is open is counted before any is closed, so the count
  // cannot reach 0 while one is still to go.
  bool channelOpen = channel().pipe()->loop != nullptr && !_channelClosed;
  bool processOpen = _process.handleOpen();
  _openHandles = (channelOpen ? 1 : 0) + (processOpen ? 1 : 0);
  if (_openHandles == 0) {
    _openHandles = 1;
    handleClosed();
    return;
  }
  if (channelOpen) channel().close();
  if (processOpen) _process.closeHandle(onProcessClosed);
}

void ChildTask::onChannelClosed(void* userData) {
  ChildTask* child = static_cast<ChildTask*>(userData);
  child->_channelClosed = true;
  if (child->_closing) child->handleClosed();
}

void ChildTask::onProcessClosed(void* child) {
  static_cast<ChildTask*>(child)->handleClosed();
}

void ChildTask::onOutputEnded(void* child) {
  // The output closes itself once both of its pipes have ended.
  static_cast<ChildTask*>(child)->_output = nullptr;
}

void ChildTask::handleClosed() {
  if (--_openHandles != 0) return;
  if (_taskEnded) {
    delete this;
    return;
  }
  // Nothing of the process is left; only the script may still hold the
  // object.
  release();
  // The objects of ended children are old by now, and the collector would
  // let many of them (with the proxies of their exports) pile up before it
  // looks at old objects again; a parent that keeps starting children asks
  // it to look now and then.
  static uint32_t endedChildren = 0;
  if (++endedChildren % kEndedChildrenPerCollection == 0) {
    _task->isolate()->MemoryPressureNotification(
        v8::MemoryPressureLevel::kModerate);
  }
}

void ChildTask::onTaskEnd() {
  _taskEnded = true;
  closeOutput();
  if (!_closing) {
    closeHandles();
  } else if (_openHandles == 0) {
    // Closed already, and the collector never took the object.
    delete this;
  }
}

void ChildTask::install(v8::Isolate* isolate,
                        v8::Local<v8::ObjectTemplate> global) {
  installFunction(isolate, global, "Task", taskFunction<construct>);
}

void ChildTask::construct(Task* task,
                          const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = task->isolate();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  ensureExecutablePath();
  TaskOptions given;
  if (!parseTaskOptions(context, info[0], &given)) return;
  // By default a child reads beneath the folder of this task's main script.
  if (given.roots.empty() && !addDefaultRoot(isolate, task->name(), &given))
    return;

  ChildTask* child = new ChildTask(task);
  child->setDecodeBudget(given.decodeBudget);
  v8::Local<v8::Object> object = wrapperObject(task, context, child);
  if (object.IsEmpty()) {
    // Out of stack: the RangeError is pending, nothing else was made.
    child->release();
    return;
  }
  addAccessor(context, object, "trusted", trustedGetter, method<setTrusted>);
  addMethod(context, object, "setImports", method<setImports>);
  addMethod(context, object, "getExports",
            method<sendBareRequest<kGetExports>>);
  addAccessor(context, object, "onExit", method<onExitGetter>,
              method<onExitSetter>);
  addMethod(context, object, "activate", method<activate>);
  addMethod(context, object, "execute", method<execute>);
  addMethod(context, object, "kill", method<kill>);
  addMethod(context, object, "statistics",
            method<sendBareRequest<kGetStatistics>>);
  child->_object.Reset(isolate, object);

  int status = child->channel().init(task->loop());
  if (status == 0 && !given.onOutput.IsEmpty()) {
    child->_output = new TaskOutput(task, given.onOutput, given.outputLimits);
    child->_output->setEndCallback(onOutputEnded, child);
    if (!child->_output->init(task->loop())) status = UV_ENOMEM;
  }
  if (status == 0) {
    status = child->_process.open(given, &child->channel(), child->_output,
                                  onExited, child);
  }
  if (status != 0) {
    // Nothing of the child exists and no peer id was given; the object
    // goes once the script lets go of it.
    child->markGone();
    child->closeOutput();
    child->closeHandles();
    std::string text =
        std::string("The task could not be started: ") + uv_strerror(status);
    throwError(isolate, text);
    return;
  }
  task->part<Neighbours>()->addChild(child);
  if (child->_output != nullptr) child->_output->start();
  child->channel().gate().setStallTimeout(given.stallTimeout);
  child->startChannel();
  info.GetReturnValue().Set(object);
}

bool ChildTask::ensureStarted() {
  if (_process.started() || gone()) return true;
  int status = _process.start(_task->loop(),
                              _trustedSent ? ChildProcess::Trust::kTrusted
                                           : ChildProcess::Trust::kUntrusted);
  if (status == 0) {
    if (_trustedSent) {
      _activatedTrusted = true;
    } else {
      // Its own first activation is untrusted, and an execute() before
      // the parent's would run in it.
      _ranUntrusted = true;
    }
    return true;
  }
  // Nothing of the child exists; what was sent to it is dropped with it
  // (peerGone marks it gone).
  _task->part<Neighbours>()->forget(this);
  _task->part<PeerMessages>()->peerGone(this);
  closeOutput();
  closeHandles();
  std::string text =
      std::string("The task could not be started: ") + uv_strerror(status);
  throwError(_task->isolate(), text);
  return false;
}

void ChildTask::startChannel() {
  // The peers' callbacks take the Neighbour.
  Neighbour* self = this;
  channel().setCallback(PeerMessages::onPacket, self);
  channel().gate().setRequestTypes(isRequestMessage);
  channel().gate().setStallCallback(PeerMessages::onStalled, self);
  channel().start();
}

ChildTask* ChildTask::connectToParent(Task* task) {
  v8::Isolate* isolate = task->isolate();
  v8::Isolate::Scope isolateScope(isolate);
  v8::HandleScope handleScope(isolate);
  // A context of its own only when the task has none yet (a context costs
  // a good part of a child's start).
  v8::Local<v8::Context> context =
      !task->hasContext() ? v8::Context::New(isolate) : task->context();
  v8::Context::Scope contextScope(context);
  // Its native hold is kept for the whole task.
  ChildTask* parent = new ChildTask(task);
  v8::Local<v8::Object> object = wrapperObject(task, context, parent);
  if (!object.IsEmpty()) {
    parent->_object.Reset(isolate, object);
    task->part<PeerGlobals>()->setParent(object);
  }
  parent->setId(0);
  if (parent->channel().init(task->loop()) != 0) {
    fflush(stdout);
    fputs("uv_pipe_init failed\n", stderr);
  }
  parent->channel().setEndCallback(PeerMessages::onParentGone);
  int readFd;
  int writeFd;
  int bulkFd;
  parentPipeEnds(&readFd, &writeFd, &bulkFd);
  if (parent->channel().open(readFd, writeFd, bulkFd) != 0) {
    fflush(stdout);
    fputs("uv_pipe_open failed\n", stderr);
  }
  parent->startChannel();
  task->part<Neighbours>()->setParent(parent);
  return parent;
}

void ChildTask::onExited(void* owner, int64_t status, int signal) {
  ChildTask* child = static_cast<ChildTask*>(owner);
  Task* task = child->_task;
  {
    // Rejecting what waited on the child reports what the reactions throw.
    CallbackScope scope(task, CallbackScope::kCallerCatches);
    // The exit may be seen before the last packets the child wrote; they
    // are in the pipe already and are handled first.
    child->channel().drain();
    child->channel().close();
    task->part<Neighbours>()->forget(child);
    task->part<PeerMessages>()->peerGone(child);
    child->callOnExit(status, signal);
  }
  child->closeHandles();
}

void ChildTask::callOnExit(int64_t status, int signal) {
  v8::Isolate* isolate = _task->isolate();
  CallbackScope scope(_task);
  v8::Local<v8::Value> callback;
  if (_object.IsEmpty() ||
      !_object.Get(isolate)
           ->GetPrivate(scope.context(), onExitKey(isolate))
           .ToLocal(&callback) ||
      callback->IsUndefined()) {
    return;
  }
  if (!callback->IsFunction()) {
    throwError(isolate, "onExit is not a function", ErrorKind::kTypeError);
    return;
  }
  v8::Local<v8::Value> args[] = {
      v8::Integer::New(isolate, static_cast<int32_t>(status)),
      v8::Integer::New(isolate, signal)};
  callback.As<v8::Function>()
      ->Call(scope.context(), callback, 2, args)
      .IsEmpty();
}
