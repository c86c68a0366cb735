#include "tasks/ChildTask.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/Errors.h"
#include "base/Strings.h"
#include "runtime/Program.h"
#include "runtime/ScriptExceptionScope.h"
#include "runtime/Task.h"
#include "tasks/TaskPeers.h"
#include "tasks/ValueCodec.h"

namespace {

ChildTask* boundChild(const v8::FunctionCallbackInfo<v8::Value>& info) {
  return static_cast<ChildTask*>(info.Data().As<v8::External>()->Value());
}

void trustedGetter(const v8::FunctionCallbackInfo<v8::Value>& info) {
  // The parent keeps no copy of the flag it sent.
  info.GetReturnValue().Set(false);
}

void trustedSetter(const v8::FunctionCallbackInfo<v8::Value>& info) {
  ChildTask* child = boundChild(info);
  char byte = info[0]->BooleanValue(info.GetIsolate()) ? 1 : 0;
  child->send(kSetTrusted, &byte, 1);
}

void setImports(const v8::FunctionCallbackInfo<v8::Value>& info) {
  ChildTask* child = boundChild(info);
  Task* task = child->_task;
  v8::Isolate* isolate = info.GetIsolate();
  v8::HandleScope handleScope(isolate);
  // Nothing reaches a child that has gone, and functions encoded for it
  // would stay exported for good.
  if (child->_gone) return;
  EncodedPacket packet(task, child, 0);
  if (!packet.encode(info[0])) return;
  packet.send(kSetImports);
}

// getExports and statistics: a request that is only a promise id.
void sendBareRequest(const v8::FunctionCallbackInfo<v8::Value>& info,
                     MessageType type) {
  ChildTask* child = boundChild(info);
  Task* task = child->_task;
  v8::Isolate* isolate = info.GetIsolate();
  v8::HandleScope handleScope(isolate);
  ScriptExceptionScope exceptionScope(task);
  PacketBuffer payload;
  payload.resize(sizeof(promiseid_t));
  info.GetReturnValue().Set(
      TaskPeers::of(task)->sendRequest(child, type, &payload));
}

void getExports(const v8::FunctionCallbackInfo<v8::Value>& info) {
  sendBareRequest(info, kGetExports);
}

void statistics(const v8::FunctionCallbackInfo<v8::Value>& info) {
  sendBareRequest(info, kGetStatistics);
}

void onExitGetter(const v8::FunctionCallbackInfo<v8::Value>& info) {
  ChildTask* child = boundChild(info);
  v8::Isolate* isolate = info.GetIsolate();
  v8::HandleScope handleScope(isolate);
  ScriptExceptionScope exceptionScope(child->_task);
  if (!child->_onExit.IsEmpty()) {
    info.GetReturnValue().Set(child->_onExit.Get(isolate));
  }
}

void onExitSetter(const v8::FunctionCallbackInfo<v8::Value>& info) {
  ChildTask* child = boundChild(info);
  v8::Isolate* isolate = info.GetIsolate();
  v8::HandleScope handleScope(isolate);
  ScriptExceptionScope exceptionScope(child->_task);
  child->_onExit.Reset(isolate, info[0]);
}

void activate(const v8::FunctionCallbackInfo<v8::Value>& info) {
  ChildTask* child = boundChild(info);
  v8::HandleScope handleScope(info.GetIsolate());
  ScriptExceptionScope exceptionScope(child->_task);
  child->send(kActivate, nullptr, 0);
}

void execute(const v8::FunctionCallbackInfo<v8::Value>& info) {
  ChildTask* child = boundChild(info);
  Task* task = child->_task;
  v8::Isolate* isolate = info.GetIsolate();
  v8::HandleScope handleScope(isolate);
  ScriptExceptionScope exceptionScope(task);
  EncodedPacket packet(task, child, sizeof(promiseid_t));
  v8::Local<v8::Value> name = info[0];
  if (!child->_gone && !name->IsUndefined() && !name->IsNull() &&
      !packet.encode(name)) {
    return;
  }
  info.GetReturnValue().Set(packet.request(kExecute));
}

void kill(const v8::FunctionCallbackInfo<v8::Value>& info) {
  ChildTask* child = boundChild(info);
  // After the exit notification the process id may belong to another
  // process; before it the child is at worst a zombie we still own.
  if (child->_spawned && !child->_exited) {
    uv_process_kill(&child->_process, SIGTERM);
  }
}

void defineMethod(v8::Local<v8::Context> context, v8::Local<v8::Object> object,
                  v8::Local<v8::External> data, const char* name,
                  v8::FunctionCallback callback) {
  v8::Isolate* isolate = context->GetIsolate();
  v8::Local<v8::Function> function;
  if (!v8::Function::New(context, callback, data).ToLocal(&function)) return;
  v8::Local<v8::String> key = newKey(isolate, name);
  function->SetName(key);
  setField(context, object, key, function);
}

void defineAccessor(v8::Local<v8::Context> context,
                    v8::Local<v8::Object> object,
                    v8::Local<v8::External> data, const char* name,
                    v8::FunctionCallback getter, v8::FunctionCallback setter) {
  v8::Local<v8::Function> get;
  v8::Local<v8::Function> set;
  if (!v8::Function::New(context, getter, data).ToLocal(&get) ||
      !v8::Function::New(context, setter, data).ToLocal(&set)) {
    return;
  }
  object->SetAccessorProperty(newKey(context->GetIsolate(), name), get, set);
}

// A positive whole number option; false (with an exception) when given
// and not one. `least` is the smallest accepted.
bool readCount(v8::Local<v8::Context> context, v8::Local<v8::Object> object,
               const char* name, const char* what, double least, uint64_t* out) {
  v8::Isolate* isolate = context->GetIsolate();
  v8::Local<v8::Value> value;
  if (!object->Get(context, newKey(isolate, name)).ToLocal(&value)) return false;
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

bool parseTaskOptions(v8::Local<v8::Context> context, v8::Local<v8::Value> given,
                      TaskOptions* options) {
  v8::Isolate* isolate = context->GetIsolate();
  if (given->IsUndefined()) return true;
  if (!given->IsObject()) {
    throwError(isolate, "Task options must be an object", ErrorKind::kTypeError);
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
  v8::Local<v8::Value> decode;
  if (!object->Get(context, newKey(isolate, "decodeLimits")).ToLocal(&decode)) {
    return false;
  }
  if (decode->IsUndefined()) return true;
  if (!decode->IsObject()) {
    throwError(isolate, "decodeLimits must be an object", ErrorKind::kTypeError);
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

ChildTask::ChildTask(Task* task) : _task(task) {
  memset(&_process, 0, sizeof(_process));
  TaskPeers::of(task)->adopt(this);
}

ChildTask::~ChildTask() {
  _object.Reset();
  _onExit.Reset();
}

void ChildTask::closeAtTaskEnd() {
  _object.Reset();
  _onExit.Reset();
  _awaiting.clear();
  _channel.close();
  uv_handle_t* process = reinterpret_cast<uv_handle_t*>(&_process);
  if (_process.loop != nullptr && !uv_is_closing(process)) {
    uv_close(process, nullptr);
  }
}

void ChildTask::install(v8::Isolate* isolate,
                        v8::Local<v8::ObjectTemplate> global) {
  global->Set(newKey(isolate, "Task"),
              v8::FunctionTemplate::New(isolate, construct));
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
  v8::Local<v8::ObjectTemplate> objectTemplate =
      v8::ObjectTemplate::New(isolate);
  objectTemplate->SetInternalFieldCount(1);
  v8::Local<v8::Object> object;
  if (!objectTemplate->NewInstance(context).ToLocal(&object)) return;
  v8::Local<v8::External> data = v8::External::New(isolate, child);
  object->SetInternalField(0, data);
  defineAccessor(context, object, data, "trusted", trustedGetter, trustedSetter);
  defineMethod(context, object, data, "setImports", setImports);
  defineMethod(context, object, data, "getExports", getExports);
  defineAccessor(context, object, data, "onExit", onExitGetter, onExitSetter);
  defineMethod(context, object, data, "activate", activate);
  defineMethod(context, object, data, "execute", execute);
  defineMethod(context, object, data, "kill", kill);
  defineMethod(context, object, data, "statistics", statistics);
  child->_object.Reset(isolate, object);

  child->_id = TaskPeers::of(task)->addChild(child);

  // The child makes its isolate with the limits, so they go on its
  // command line.
  std::string memoryOption =
      "--memory-limit=" + std::to_string(given.limits.memoryLimit);
  std::string timeOption = "--time-limit=" + std::to_string(given.limits.timeLimit);
  char childOption[] = "--child";
  char quietOption[] = "--quiet";
  char* args[] = {executablePath, childOption, &memoryOption[0], &timeOption[0],
                  quietProgress ? quietOption : nullptr, nullptr};

  if (child->_channel.init(task->loop()) != 0) {
    fflush(stdout);
    fputs("uv_pipe_init failed\n", stderr);
  }
  uv_stdio_container_t stdio[3];
  stdio[0].flags = static_cast<uv_stdio_flags>(UV_CREATE_PIPE | UV_READABLE_PIPE |
                                               UV_WRITABLE_PIPE);
  stdio[0].data.stream = reinterpret_cast<uv_stream_t*>(child->_channel.pipe());
  stdio[1].flags = UV_INHERIT_FD;
  stdio[1].data.fd = 1;
  stdio[2].flags = UV_INHERIT_FD;
  stdio[2].data.fd = 2;
  uv_process_options_t options;
  memset(&options, 0, sizeof(options));
  options.file = executablePath;
  options.args = args;
  options.exit_cb = onProcessExit;
  options.stdio_count = 3;
  options.stdio = stdio;
  child->_process.data = child;
  // Output still buffered here must not be written twice.
  fflush(stdout);
  int status = uv_spawn(task->loop(), &child->_process, &options);
  if (status != 0) {
    fflush(stdout);
    fprintf(stderr, "uv_spawn failed: %s\n", uv_strerror(status));
    return;
  }
  child->_spawned = true;
  child->_channel.setCallback(TaskPeers::handleMessage, child);
  child->_channel.start();
  info.GetReturnValue().Set(object);
}

void ChildTask::onProcessExit(uv_process_t* process, int64_t status,
                              int signal) {
  ChildTask* child = static_cast<ChildTask*>(process->data);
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
  if (!child->_onExit.IsEmpty()) {
    ScriptExceptionScope exceptionScope(task);
    v8::Local<v8::Value> callback = child->_onExit.Get(isolate);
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
  uv_close(reinterpret_cast<uv_handle_t*>(process), nullptr);
}

void TaskPeers::breakPeer(ChildTask* peer, const char* what) {
  if (peer == nullptr || peer->_gone) return;
  fflush(stdout);
  _task->writePrefix(stderr);
  if (peer->_id == 0) {
    fprintf(stderr, ": refused a message from the parent: %s; leaving it.\n", what);
  } else {
    fprintf(stderr, ": refused a message from task %d: %s; ending it.\n", peer->_id,
            what);
  }
  if (peer->_spawned && !peer->_exited) uv_process_kill(&peer->_process, SIGKILL);
  peer->_channel.close();
  peerGone(peer);
}

void ChildTask::onParentGone(void* userData) {
  ChildTask* parent = static_cast<ChildTask*>(userData);
  Task* task = parent->_task;
  v8::HandleScope handleScope(task->isolate());
  v8::Context::Scope contextScope(task->context());
  TaskPeers::of(task)->peerGone(parent);
}
