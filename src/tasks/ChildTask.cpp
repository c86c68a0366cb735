#include "tasks/ChildTask.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/Errors.h"
#include "base/Strings.h"
#include "runtime/Program.h"
#include "runtime/ScriptExceptionScope.h"
#include "runtime/Task.h"
#include "tasks/Spawner.h"
#include "tasks/TaskPeers.h"
#include "tasks/ValueCodec.h"

namespace {

// How many ended children between two hints to the collector.
constexpr uint32_t kEndedChildrenPerCollection = 64;
// Releases queued for one neighbour before they are written anyway.
constexpr size_t kQueuedReleasesFlushed = 4096;

// Where a Task object keeps its onExit: a hidden property, so the callback
// lives and dies with the object.
v8::Local<v8::Private> onExitKey(v8::Isolate* isolate) {
  return v8::Private::ForApi(isolate, newKey(isolate, "onExit"));
}

void trustedGetter(const v8::FunctionCallbackInfo<v8::Value>& info) {
  // The parent keeps no copy of the flag it sent.
  info.GetReturnValue().Set(false);
}

void trustedSetter(ChildTask* child,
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
  child->_trustedSent = byte != 0;
  child->send(kSetTrusted, &byte, 1);
}

void setImports(ChildTask* child,
                const v8::FunctionCallbackInfo<v8::Value>& info) {
  Task* task = child->_task;
  // Nothing reaches a child that has gone, and functions encoded for it
  // would stay exported for good.
  if (child->_gone) return;
  EncodedPacket packet(task, child, 0);
  if (!packet.encode(info[0])) return;
  packet.send(kSetImports);
}

// getExports and statistics: a request that is only a promise id.
template <MessageType Type>
void sendBareRequest(ChildTask* child,
                     const v8::FunctionCallbackInfo<v8::Value>& info) {
  Task* task = child->_task;
  ScriptExceptionScope exceptionScope(task);
  PacketBuffer payload;
  payload.resize(sizeof(promiseid_t));
  info.GetReturnValue().Set(
      TaskPeers::of(task)->sendRequest(child, Type, &payload));
}

void onExitGetter(ChildTask* child,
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

void onExitSetter(ChildTask* child,
                  const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  ScriptExceptionScope exceptionScope(child->_task);
  info.Data()
      .As<v8::Object>()
      ->SetPrivate(isolate->GetCurrentContext(), onExitKey(isolate), info[0])
      .IsNothing();
}

void activate(ChildTask* child,
              const v8::FunctionCallbackInfo<v8::Value>& info) {
  ScriptExceptionScope exceptionScope(child->_task);
  if (child->_trustedSent) child->_activatedTrusted = true;
  child->send(kActivate, nullptr, 0);
}

void execute(ChildTask* child,
             const v8::FunctionCallbackInfo<v8::Value>& info) {
  Task* task = child->_task;
  ScriptExceptionScope exceptionScope(task);
  EncodedPacket packet(task, child, sizeof(promiseid_t));
  v8::Local<v8::Value> name = info[0];
  if (!child->_gone && !name->IsUndefined() && !name->IsNull() &&
      !packet.encode(name)) {
    return;
  }
  info.GetReturnValue().Set(packet.request(kExecute));
}

void kill(ChildTask* child, const v8::FunctionCallbackInfo<v8::Value>& info) {
  // After the exit notification the process id may belong to another
  // process; before it the child is at worst a zombie we still own.
  child->signalProcess(SIGTERM);
}

// A positive whole number option; false (with an exception) when given
// and not one. `least` is the smallest accepted.
bool readCount(v8::Local<v8::Context> context, v8::Local<v8::Object> object,
               const char* name, const char* what, double least,
               uint64_t* out) {
  v8::Isolate* isolate = context->GetIsolate();
  v8::Local<v8::Value> value;
  if (!object->Get(context, newKey(isolate, name)).ToLocal(&value))
    return false;
  if (value->IsUndefined()) return true;
  double number = value->IsNumber() ? value.As<v8::Number>()->Value() : -1;
  if (!(number >= least && number <= 9007199254740991.0) ||
      number != static_cast<double>(static_cast<uint64_t>(number))) {
    std::string text = std::string(name) + " must be " + what;
    throwError(isolate, text, ErrorKind::kRangeError);
    return false;
  }
  *out = static_cast<uint64_t>(number);
  return true;
}

}  // namespace

bool parseTaskOptions(v8::Local<v8::Context> context,
                      v8::Local<v8::Value> given, TaskOptions* options) {
  v8::Isolate* isolate = context->GetIsolate();
  if (given->IsUndefined()) return true;
  if (!given->IsObject()) {
    throwError(isolate, "Task options must be an object",
               ErrorKind::kTypeError);
    return false;
  }
  v8::Local<v8::Object> object = given.As<v8::Object>();
  if (!readCount(context, object, "memoryLimit",
                 "a whole number of bytes, at least 16777216", 16777216,
                 &options->limits.memoryLimit) ||
      !readCount(context, object, "timeLimit",
                 "a whole number of milliseconds, at least 1", 1,
                 &options->limits.timeLimit)) {
    return false;
  }
  v8::Local<v8::Value> exec;
  if (!object->Get(context, newKey(isolate, "exec")).ToLocal(&exec))
    return false;
  if (exec->IsBoolean()) {
    options->exec = exec->IsTrue();
  } else if (!exec->IsUndefined()) {
    isolate->ThrowException(
        v8::Exception::TypeError(newKey(isolate, "exec must be a boolean")));
    return false;
  }
  v8::Local<v8::Value> onOutput;
  if (!object->Get(context, newKey(isolate, "onOutput")).ToLocal(&onOutput)) {
    return false;
  }
  if (onOutput->IsFunction()) {
    options->onOutput = onOutput.As<v8::Function>();
  } else if (!onOutput->IsUndefined()) {
    throwError(isolate, "onOutput must be a function", ErrorKind::kTypeError);
    return false;
  }
  uint64_t lineBytes = options->outputLimits.lineBytes;
  uint64_t linesPerSecond = options->outputLimits.linesPerSecond;
  if (!readCount(context, object, "outputLineLimit",
                 "a whole number of bytes from 1 to 1048576", 1, &lineBytes) ||
      !readCount(context, object, "outputRate",
                 "a whole number of lines per second from 1 to 1000000", 1,
                 &linesPerSecond)) {
    return false;
  }
  if (lineBytes > 1048576 || linesPerSecond > 1000000) {
    throwError(isolate,
               lineBytes > 1048576 ? "outputLineLimit must be a whole number "
                                     "of bytes from 1 to 1048576"
                                   : "outputRate must be a whole number of "
                                     "lines per second from 1 to 1000000",
               ErrorKind::kRangeError);
    return false;
  }
  options->outputLimits.lineBytes = static_cast<uint32_t>(lineBytes);
  options->outputLimits.linesPerSecond = static_cast<uint32_t>(linesPerSecond);
  if (!readCount(context, object, "stallTimeout",
                 "a whole number of milliseconds, at least 1", 1,
                 &options->stallTimeout)) {
    return false;
  }
  v8::Local<v8::Value> share;
  if (!object->Get(context, newKey(isolate, "cpuShare")).ToLocal(&share))
    return false;
  if (!share->IsUndefined()) {
    double fraction = share->IsNumber() ? share.As<v8::Number>()->Value() : -1;
    if (!(fraction > 0 && fraction <= 1024)) {
      throwError(isolate,
                 "cpuShare must be a number above 0 (a share of one CPU, at "
                 "most 1024)",
                 ErrorKind::kRangeError);
      return false;
    }
    options->cpuShare = fraction;
  }
  if (!readCount(context, object, "cpuWindow",
                 "a whole number of milliseconds, at least 200",
                 2 * CpuShare::kSampleMs, &options->cpuWindow)) {
    return false;
  }
  v8::Local<v8::Value> decode;
  if (!object->Get(context, newKey(isolate, "decodeLimits")).ToLocal(&decode)) {
    return false;
  }
  if (decode->IsUndefined()) return true;
  if (!decode->IsObject()) {
    throwError(isolate, "decodeLimits must be an object",
               ErrorKind::kTypeError);
    return false;
  }
  v8::Local<v8::Object> limits = decode.As<v8::Object>();
  DecodeBudget* budget = &options->decodeBudget;
  return readCount(context, limits, "objects", "a positive whole number", 1,
                   &budget->objects) &&
         readCount(context, limits, "proxies", "a positive whole number", 1,
                   &budget->proxies) &&
         readCount(context, limits, "bytes", "a positive whole number", 1,
                   &budget->bytes);
}

const char ChildTask::kTagValue = 0;

ChildTask::ChildTask(Task* task) : ScriptWrapped<ChildTask>(task) {
  memset(&_process, 0, sizeof(_process));
  _channel.setClosedCallback(onHandleClosed, this);
}

ChildTask::~ChildTask() {
  // Once the task's peers have ended (task end) there is no table left.
  TaskPeers* peers = static_cast<TaskPeers*>(_task->_peers);
  if (peers != nullptr && _id > 0) {
    auto entry = peers->_children.find(_id);
    if (entry != peers->_children.end() && entry->second == this) {
      peers->_children.erase(entry);
    }
  }
  if (peers != nullptr && peers->_parent == this) peers->_parent = nullptr;
  if (_output != nullptr) {
    _output->setEndCallback(nullptr, nullptr);
    _output->close();
  }
}

void ChildTask::queueRelease(int32_t id) {
  _queuedReleases.push_back(id);
  if (_queuedReleases.size() >= kQueuedReleasesFlushed) flushReleases();
}

void ChildTask::flushReleases() {
  std::vector<int32_t> releases;
  releases.swap(_queuedReleases);
  _channel.beginBatch();
  for (int32_t id : releases) _channel.send(kReleaseExport, &id, sizeof(id));
  _channel.endBatch();
}

void ChildTask::closeHandles() {
  if (_closing) return;
  _closing = true;
  _queuedReleases.clear();
  _calledImports.clear();
  if (_cpuShare != nullptr) {
    _cpuShare->close();
    _cpuShare = nullptr;
  }
  if (_pidfd >= 0) {
    if (!_exited) Spawner::forget(_pid);
    close(_pidfd);
    _pidfd = -1;
  }
  // Each handle that is open is counted before any is closed, so the count
  // cannot reach 0 while one is still to go.
  bool channelOpen = _channel.pipe()->loop != nullptr && !_channelClosed;
  uv_handle_t* process = reinterpret_cast<uv_handle_t*>(&_process);
  bool processOpen = _process.loop != nullptr && !uv_is_closing(process);
  _openHandles = (channelOpen ? 1 : 0) + (processOpen ? 1 : 0);
  if (_openHandles == 0) {
    _openHandles = 1;
    handleClosed();
    return;
  }
  if (channelOpen) _channel.close();
  if (processOpen) uv_close(process, onProcessClosed);
}

void ChildTask::onHandleClosed(void* userData) {
  ChildTask* child = static_cast<ChildTask*>(userData);
  child->_channelClosed = true;
  if (child->_closing) child->handleClosed();
}

void ChildTask::onProcessClosed(uv_handle_t* handle) {
  static_cast<ChildTask*>(handle->data)->handleClosed();
}

void ChildTask::onOutputEnded(void* userData) {
  // The output closes itself once both of its pipes have ended.
  static_cast<ChildTask*>(userData)->_output = nullptr;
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
  if (_output != nullptr) {
    _output->setEndCallback(nullptr, nullptr);
    _output->close();
    _output = nullptr;
  }
  if (!_closing) {
    closeHandles();
  } else if (_openHandles == 0) {
    // Closed already, and the collector never took the object.
    delete this;
  }
}

void ChildTask::install(v8::Isolate* isolate,
                        v8::Local<v8::ObjectTemplate> global) {
  installFunction(isolate, global, "Task", construct);
}

void ChildTask::construct(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  Task* task = Task::get(isolate);
  v8::HandleScope handleScope(isolate);
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  ensureExecutablePath();
  TaskOptions given;
  if (!parseTaskOptions(context, info[0], &given)) return;

  ChildTask* child = new ChildTask(task);
  child->_decodeBudget = given.decodeBudget;
  v8::Local<v8::Object> object;
  if (!task->wrapperTemplate(kTag)->NewInstance(context).ToLocal(&object)) {
    // Out of stack: the RangeError is pending, nothing else was made.
    child->release();
    return;
  }
  object->SetInternalField(0,
                           v8::External::New(isolate, const_cast<void*>(kTag)));
  object->SetInternalField(1, v8::External::New(isolate, child));
  addAccessor(context, object, "trusted", trustedGetter, method<trustedSetter>);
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

  int status = child->_channel.init(task->loop());
  if (status == 0 && !given.onOutput.IsEmpty()) {
    child->_output = new TaskOutput(task, given.onOutput, given.outputLimits);
    child->_output->setEndCallback(onOutputEnded, child);
    if (!child->_output->init(task->loop())) status = UV_ENOMEM;
  }
  if (status == 0) status = child->spawn(given);
  if (status != 0) {
    // Nothing of the child exists and no peer id was given; the object
    // goes once the script lets go of it.
    child->_gone = true;
    if (child->_output != nullptr) {
      child->_output->setEndCallback(nullptr, nullptr);
      child->_output->close();
      child->_output = nullptr;
    }
    child->closeHandles();
    std::string text =
        std::string("The task could not be started: ") + uv_strerror(status);
    throwError(isolate, text);
    return;
  }
  child->_id = TaskPeers::of(task)->addChild(child);
  child->_spawned = true;
  if (child->_output != nullptr) child->_output->start();
  child->_channel.setCallback(TaskPeers::handleMessage, child);
  child->_channel.setRequestTypes(isRequestMessage);
  child->_channel.setStallCallback(onPeerStalled);
  child->_channel.setStallTimeout(given.stallTimeout);
  child->_channel.start();
  if (given.cpuShare > 0) {
    pid_t pid = child->_forked ? child->_pid : child->_process.pid;
    child->_cpuShare = CpuShare::start(task->loop(), pid, given.cpuShare,
                                       given.cpuWindow, child, onCpuSignal);
  }
  info.GetReturnValue().Set(object);
}

namespace {

// A pipe with less room than this was cut down by the system (the user's
// allowance of pipe memory is used up); a large packet would cross it in
// many small steps.
constexpr int kLeastPipeRoom = 64 * 1024;
// The room asked for in each direction (the most an unprivileged process
// may ask for by default): large packets cross in few writes, and a
// flooding peer's requests reach the reader, whose back-pressure then
// applies, rather than piling up unseen in the pipe. The pages are taken
// only while bytes are in the pipe.
constexpr int kPipeRoom = 1024 * 1024;

// The ends of a task pipe for each side: {read, write, bulk}. Two one-way
// pipes (cheaper per round trip) and a socket pair for large payloads
// (which a socket moves faster), or one socket where pipes would be cut
// down (then each side's three ends are the same descriptor). 0 or a libuv
// error.
int makeTaskPipe(int parentEnds[3], int childEnds[3]) {
  int down[2];
  int up[2];
  if (pipe2(down, O_CLOEXEC) != 0) return uv_translate_sys_error(errno);
  if (pipe2(up, O_CLOEXEC) != 0) {
    int error = errno;
    close(down[0]);
    close(down[1]);
    return uv_translate_sys_error(error);
  }
  int bulk[2];
  if (fcntl(down[0], F_GETPIPE_SZ) >= kLeastPipeRoom &&
      fcntl(up[0], F_GETPIPE_SZ) >= kLeastPipeRoom &&
      socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, bulk) == 0) {
    // Best effort: past the user's allowance the pipes keep their size.
    fcntl(down[0], F_SETPIPE_SZ, kPipeRoom);
    fcntl(up[0], F_SETPIPE_SZ, kPipeRoom);
    parentEnds[0] = up[0];
    parentEnds[1] = down[1];
    parentEnds[2] = bulk[0];
    childEnds[0] = down[0];
    childEnds[1] = up[1];
    childEnds[2] = bulk[1];
    return 0;
  }
  for (int fd : {down[0], down[1], up[0], up[1]}) close(fd);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return uv_translate_sys_error(errno);
  }
  parentEnds[0] = parentEnds[1] = parentEnds[2] = pair[0];
  childEnds[0] = childEnds[1] = childEnds[2] = pair[1];
  return 0;
}

}  // namespace

int ChildTask::spawn(const TaskOptions& given) {
  // The child's ends: its task pipe, its standard output and error (the
  // parent's own, or pipes the parent reads).
  int parentEnds[3] = {-1, -1, -1};
  int childEnds[3] = {-1, -1, -1};
  int status = makeTaskPipe(parentEnds, childEnds);
  if (status != 0) return status;
  status = _channel.open(parentEnds[0], parentEnds[1],
                         parentEnds[2] != parentEnds[0] ? parentEnds[2] : -1);
  int fds[Spawner::kChildDescriptors] = {childEnds[0], 1, 2, childEnds[1],
                                         childEnds[2]};
  if (status == 0 && _output != nullptr) {
    status = _output->openPipes(fds + 1);
    if (status != 0) {
      // It closed what it had made.
      fds[1] = 1;
      fds[2] = 2;
    }
  }
  if (status == 0) {
    if (!given.exec && Spawner::available()) {
      SpawnedChild settings;
      settings.limits = given.limits;
      settings.quiet = quietProgress;
      Spawner::watch(_task->loop());
      // Output still buffered here must not be written twice.
      fflush(stdout);
      status =
          Spawner::spawn(settings, fds, this, onSpawnedExit, &_pid, &_pidfd);
      if (status == 0) _forked = true;
    } else {
      status = -ENOTCONN;
    }
    // Without a spawner (or when asked) the program is executed.
    if (status == -ENOTCONN) status = executeProgram(given, fds);
  }
  close(childEnds[0]);
  if (childEnds[1] != childEnds[0]) close(childEnds[1]);
  if (childEnds[2] != childEnds[0]) close(childEnds[2]);
  for (int i = 1; i < 3; ++i) {
    if (fds[i] > 2) close(fds[i]);
  }
  // libuv's error codes are the negated errno values here.
  return status;
}

int ChildTask::executeProgram(const TaskOptions& given,
                              const int fds[Spawner::kChildDescriptors]) {
  // The child makes its isolate with the limits, so they go on its
  // command line.
  std::string memoryOption =
      "--memory-limit=" + std::to_string(given.limits.memoryLimit);
  std::string timeOption =
      "--time-limit=" + std::to_string(given.limits.timeLimit);
  char childOption[] = "--child";
  char quietOption[] = "--quiet";
  char* args[] = {executablePath,
                  childOption,
                  &memoryOption[0],
                  &timeOption[0],
                  quietProgress ? quietOption : nullptr,
                  nullptr};
  uv_stdio_container_t stdio[Spawner::kChildDescriptors];
  for (int i = 0; i < Spawner::kChildDescriptors; ++i) {
    stdio[i].flags = UV_INHERIT_FD;
    stdio[i].data.fd = fds[i];
  }
  uv_process_options_t options;
  memset(&options, 0, sizeof(options));
  options.file = executablePath;
  options.args = args;
  options.exit_cb = onProcessExit;
  options.stdio_count = Spawner::kChildDescriptors;
  options.stdio = stdio;
  _process.data = this;
  // Output still buffered here must not be written twice.
  fflush(stdout);
  return uv_spawn(_task->loop(), &_process, &options);
}

void ChildTask::signalProcess(int signal) {
  // After the exit notification the process id may belong to another
  // process; before it the child is at worst a zombie its parent (this
  // task or the spawner) has not reaped. A pidfd names one process only.
  if (!_spawned || _exited) return;
  if (_cpuShare != nullptr && signal != SIGSTOP && signal != SIGCONT &&
      signal != SIGXCPU) {
    _cpuShare->release();
  }
  if (_forked) {
    if (_pidfd >= 0) Spawner::signalPidfd(_pidfd, signal);
  } else {
    uv_process_kill(&_process, signal);
  }
}

void ChildTask::onCpuSignal(void* owner, int signal) {
  ChildTask* child = static_cast<ChildTask*>(owner);
  // A stopped child takes nothing from its pipe: its stall watch waits.
  if (signal == SIGSTOP) child->_channel.peerStopped(true);
  child->signalProcess(signal);
  if (signal == SIGCONT) child->_channel.peerStopped(false);
}

void ChildTask::onSpawnedExit(void* owner, int64_t status, int signal) {
  static_cast<ChildTask*>(owner)->exited(status, signal);
}

void ChildTask::onProcessExit(uv_process_t* process, int64_t status,
                              int signal) {
  static_cast<ChildTask*>(process->data)->exited(status, signal);
}

void ChildTask::exited(int64_t status, int signal) {
  ChildTask* child = this;
  Task* task = child->_task;
  v8::Isolate* isolate = task->isolate();
  v8::HandleScope handleScope(isolate);
  v8::Context::Scope contextScope(task->context());
  child->_exited = true;
  // The exit may be seen before the last packets the child wrote; they
  // are in the pipe already and are handled first.
  child->_channel.drain();
  child->_channel.close();
  TaskPeers* peers = TaskPeers::of(task);
  peers->_children.erase(child->_id);
  peers->peerGone(child);
  v8::Local<v8::Value> callback;
  if (!child->_object.IsEmpty() &&
      child->_object.Get(isolate)
          ->GetPrivate(task->context(), onExitKey(isolate))
          .ToLocal(&callback) &&
      !callback->IsUndefined()) {
    ScriptExceptionScope exceptionScope(task);
    if (!callback->IsFunction()) {
      throwError(isolate, "onExit is not a function", ErrorKind::kTypeError);
    } else {
      v8::Local<v8::Value> args[] = {
          v8::Integer::New(isolate, static_cast<int32_t>(status)),
          v8::Integer::New(isolate, signal)};
      callback.As<v8::Function>()
          ->Call(task->context(), callback, 2, args)
          .IsEmpty();
    }
  }
  child->closeHandles();
}

void TaskPeers::breakPeer(ChildTask* peer, const char* before,
                          const char* after) {
  if (peer == nullptr || peer->_gone) return;
  fflush(stdout);
  _task->writePrefix(stderr);
  char who[32];
  if (peer->_id == 0) {
    snprintf(who, sizeof(who), "the parent");
  } else {
    snprintf(who, sizeof(who), "task %d", peer->_id);
  }
  fprintf(stderr, ": %s%s%s; %s.\n", before, who, after,
          peer->_id == 0 ? "leaving it" : "ending it");
  peer->signalProcess(SIGKILL);
  peer->_channel.close();
  peerGone(peer);
}

bool isRequestMessage(int32_t type) {
  return type != kResolvePromise && type != kRejectPromise &&
         type != kReleaseExport && type != kReleaseImport;
}

void onPeerStalled(void* userData) {
  ChildTask* peer = static_cast<ChildTask*>(userData);
  Task* task = peer->_task;
  v8::HandleScope handleScope(task->isolate());
  v8::Context::Scope contextScope(task->context());
  TaskPeers::of(task)->breakPeer(
      peer, "", " took nothing of what it is owed within its stall timeout");
}

void ChildTask::onParentGone(void* userData) {
  ChildTask* parent = static_cast<ChildTask*>(userData);
  Task* task = parent->_task;
  v8::HandleScope handleScope(task->isolate());
  v8::Context::Scope contextScope(task->context());
  TaskPeers::of(task)->peerGone(parent);
}
