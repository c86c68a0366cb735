#include "runtime/Task.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/LargeBlocks.h"
#include "base/Strings.h"
#include "runtime/Engine.h"
#include "runtime/Modules.h"
#include "runtime/Program.h"
#include "runtime/ScriptExceptionScope.h"
#include "runtime/Statistics.h"

#include <libplatform/libplatform.h>

void* NewArrayBufferAllocator::Allocate(size_t length) {
  if (_watchdog != nullptr && !_watchdog->reserveExternal(length)) {
    _watchdog->passed(kExitMemoryLimit);
  }
  if (length < LargeBlocks::kSmallest) return calloc(length ? length : 1, 1);
  void* data = LargeBlocks::take(length);
  if (data != nullptr) memset(data, 0, length);
  return data;
}

void* NewArrayBufferAllocator::AllocateUninitialized(size_t length) {
  if (_watchdog != nullptr && !_watchdog->reserveExternal(length)) {
    _watchdog->passed(kExitMemoryLimit);
  }
  return LargeBlocks::take(length);
}

void NewArrayBufferAllocator::Free(void* data, size_t length) {
  if (_watchdog != nullptr) _watchdog->releaseExternal(length);
  LargeBlocks::give(data, length);
}

namespace {

InstallServices taskGlobals = nullptr;
InstallInContext contextGlobals = nullptr;
InstallServices everyTaskServices = nullptr;
InstallServices trustedServices = nullptr;

void quietMessageListener(v8::Local<v8::Message>, v8::Local<v8::Value>) {
  // Reports are written by ScriptExceptionScope. Having a listener keeps the
  // engine from printing its own "Uncaught ..." line for verbose catches.
}

void closeLeftoverHandle(uv_handle_t* handle, void*) {
  if (!uv_is_closing(handle)) uv_close(handle, nullptr);
}

}  // namespace

Task::Task(const TaskLimits& limits) {
  _loop = new uv_loop_t;
  uv_loop_init(_loop);

  v8::Isolate::CreateParams params;
  params.array_buffer_allocator = &_allocator;
  // The engine fixes its heap size when the isolate is made.
  if (limits.memoryLimit != 0) {
    params.constraints.ConfigureDefaultsFromHeapSize(0, limits.memoryLimit);
    _allocator._watchdog = &_watchdog;
  }
  _isolate = v8::Isolate::New(params);
  _isolate->SetData(0, this);
  _isolate->SetCaptureStackTraceForUncaughtExceptions(
      true, 16, v8::StackTrace::kOverview);
  _isolate->AddMessageListener(quietMessageListener);
  _isolate->SetPromiseRejectCallback(onPromiseRejected);
  Modules::installHooks(_isolate);

  _foregroundTasks = foregroundTaskCount(_isolate);
  uv_check_init(_loop, &_platformPump);
  _platformPump.data = this;
  uv_check_start(&_platformPump, pumpPlatform);
  uv_unref(reinterpret_cast<uv_handle_t*>(&_platformPump));

  _watchdog.start(limits, _isolate, _loop, this);
}

Task::~Task() {
  _watchdog.stop();
  {
    v8::Isolate::Scope isolateScope(_isolate);
    v8::HandleScope handleScope(_isolate);
    _context.Reset();
  }
  {
    v8::Isolate::Scope isolateScope(_isolate);
    v8::HandleScope handleScope(_isolate);
    _securityToken.Reset();
    _globals.clear();
    _wrapperTemplates.clear();
    _promises.clear();
    _unhandledRejections.clear();
    // Natives the collector never reached die with the task; sockets close
    // their handles and finish in the close callbacks below.
    while (!_wrapped.empty()) {
      auto first = _wrapped.begin();
      void* object = first->first;
      void (*destroy)(void*) = first->second;
      _wrapped.erase(first);
      destroy(object);
    }
    uv_walk(_loop, closeLeftoverHandle, nullptr);
    uv_run(_loop, UV_RUN_DEFAULT);
  }
  _isolate->Dispose();
  _isolate = nullptr;
  uv_loop_close(_loop);
  delete _loop;
  _loop = nullptr;
}

// Runs the engine's own foreground tasks (finalization callbacks, compile
// results) at the end of each loop turn in which some wait; most turns have
// none, and asking the platform costs two locks and a clock read. The
// handle is unreferenced: it never keeps the loop alive on its own.
void Task::pumpPlatform(uv_check_t* handle) {
  Task* task = static_cast<Task*>(handle->data);
  if (enginePlatform == nullptr ||
      (task->_foregroundTasks != nullptr &&
       task->_foregroundTasks->load(std::memory_order_relaxed) == 0)) {
    task->reportUnhandledRejections();
    return;
  }
  while (v8::platform::PumpMessageLoop(enginePlatform, task->isolate())) {
  }
  // The end of a turn: rejections still unhandled are reported now.
  task->reportUnhandledRejections();
}

void Task::destroyPart(void* native) {
  TaskPart* part = static_cast<TaskPart*>(native);
  std::vector<PartSlot>& parts = part->task()->_parts;
  for (auto slot = parts.begin(); slot != parts.end(); ++slot) {
    if (slot->part == part) {
      parts.erase(slot);
      break;
    }
  }
  delete part;
}

void Task::setGlobals(InstallServices globals, InstallInContext inContext) {
  taskGlobals = globals;
  contextGlobals = inContext;
}

void Task::setServices(InstallServices everyTask, InstallServices trusted) {
  everyTaskServices = everyTask;
  trustedServices = trusted;
}

bool Task::isGlobalObject(v8::Local<v8::Value> value) const {
  if (!value->IsObject()) return false;
  for (const v8::Global<v8::Object>& global : _globals) {
    if (global == value) return true;
  }
  return false;
}

v8::Local<v8::ObjectTemplate> Task::wrapperTemplate(const void* tag) {
  v8::Global<v8::ObjectTemplate>& stored = _wrapperTemplates[tag];
  if (stored.IsEmpty()) {
    v8::Local<v8::ObjectTemplate> made = v8::ObjectTemplate::New(_isolate);
    made->SetInternalFieldCount(tag ? 2 : 1);
    stored.Reset(_isolate, made);
  }
  return stored.Get(_isolate);
}

void Task::writePrefix(FILE* stream) const {
  fprintf(stream, "Task[%016" PRIX64 ":%s]",
          static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this)),
          _name.c_str());
}

std::string Task::prefix() const {
  char address[24];
  snprintf(address, sizeof(address), "%016" PRIX64,
           static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this)));
  return std::string("Task[") + address + ":" + _name + "]";
}

void Task::activate() {
  v8::Isolate::Scope isolateScope(_isolate);
  v8::HandleScope handleScope(_isolate);
  v8::Local<v8::ObjectTemplate> global = v8::ObjectTemplate::New(_isolate);
  if (taskGlobals != nullptr) taskGlobals(_isolate, global);
  if (everyTaskServices != nullptr) everyTaskServices(_isolate, global);
  if (_trusted && trustedServices != nullptr) trustedServices(_isolate, global);

  v8::Local<v8::Context> context = v8::Context::New(_isolate, nullptr, global);
  // The engine puts its own console (which writes nothing) on every new
  // global object; the globals layer's replaces it.
  if (contextGlobals != nullptr) contextGlobals(context);
  if (_securityToken.IsEmpty()) {
    _securityToken.Reset(_isolate, v8::Symbol::New(_isolate));
  }
  context->SetSecurityToken(_securityToken.Get(_isolate));
  _context.Reset(_isolate, context);
  v8::Global<v8::Object> globalObject(_isolate, context->Global());
  globalObject.SetWeak();
  _globals.push_back(std::move(globalObject));
}

void Task::runLoop() {
  {
    v8::Isolate::Scope isolateScope(_isolate);
    v8::HandleScope handleScope(_isolate);
    v8::Context::Scope contextScope(context());
    uv_run(_loop, UV_RUN_DEFAULT);
    reportUnhandledRejections();
  }
  v8::Isolate::Scope isolateScope(_isolate);
  v8::HandleScope handleScope(_isolate);
  _promises.clear();
  _unhandledRejections.clear();
}

v8::Local<v8::Object> Task::statistics() {
  return Statistics::report(_isolate, static_cast<int64_t>(_promises.size()));
}

bool Task::runSource(const char* name, v8::Local<v8::String> source,
                     v8::Local<v8::Value>* result) {
  v8::Local<v8::Context> context = this->context();
  if (_name.empty()) {
    _name = name;
    _watchdog.named(_name);
  }
  v8::ScriptOrigin origin(_isolate, newUtf8String(_isolate, name));
  v8::Local<v8::Script> script;
  if (!v8::Script::Compile(context, source, &origin).ToLocal(&script)) {
    return false;
  }
  if (!script->Run(context).ToLocal(result)) *result = v8::Local<v8::Value>();
  return true;
}
