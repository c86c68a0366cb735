#include "globals/Signals.h"

#include <signal.h>
#include <unistd.h>
#include <uv.h>

#include <cstring>

#include "base/Errors.h"
#include "base/Strings.h"
#include "runtime/CallbackScope.h"
#include "runtime/Task.h"

namespace {

struct SignalName {
  const char* name;
  int number;
};
constexpr SignalName kSignals[] = {
    {"SIGTERM", SIGTERM},
    {"SIGINT", SIGINT},
    {"SIGHUP", SIGHUP},
};
constexpr size_t kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);

// One watched signal of one task.
struct SignalWatch {
  uv_signal_t handle;
  Task* task;
  size_t index;
  v8::Global<v8::Function> callback;
};

// The watches of the process's task, by kSignals index. A process runs one
// task; a watch names its task, so a stale entry is never used for another.
SignalWatch* watches[kSignalCount];

void onWatchClosed(uv_handle_t* handle) {
  delete static_cast<SignalWatch*>(handle->data);
}

void closeWatch(void* native) {
  SignalWatch* watch = static_cast<SignalWatch*>(native);
  watch->task->unregisterNative(watch);
  if (watches[watch->index] == watch) watches[watch->index] = nullptr;
  watch->callback.Reset();
  uv_close(reinterpret_cast<uv_handle_t*>(&watch->handle), onWatchClosed);
}

void onSignalArrived(uv_signal_t* handle, int) {
  SignalWatch* watch = static_cast<SignalWatch*>(handle->data);
  Task* task = watch->task;
  v8::Isolate* isolate = task->isolate();
  CallbackScope scope(task);
  // The callback may replace or remove this very watch: call a local copy.
  v8::Local<v8::Function> callback = watch->callback.Get(isolate);
  v8::Local<v8::Value> argument = newKey(isolate, kSignals[watch->index].name);
  callback->Call(scope.context(), v8::Undefined(isolate), 1, &argument)
      .IsEmpty();
}

// onSignal(name, callback): calls callback(name) each time the signal
// arrives, in place of the signal's default action; a callback of null or
// undefined gives the signal back its default action.
void onSignal(Task* task, const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  std::string name;
  if (!toUtf8(isolate, info[0], &name)) return;
  size_t index = kSignalCount;
  for (size_t i = 0; i < kSignalCount; ++i) {
    if (name == kSignals[i].name) index = i;
  }
  if (index == kSignalCount) {
    return throwError(
        isolate, "onSignal(): the signal must be SIGTERM, SIGINT or SIGHUP",
        ErrorKind::kTypeError);
  }
  bool remove = info[1]->IsNullOrUndefined();
  if (!remove && !info[1]->IsFunction()) {
    return throwError(isolate, "onSignal(): callback is not a function",
                      ErrorKind::kTypeError);
  }
  SignalWatch* watch = watches[index];
  if (watch != nullptr && watch->task != task) watch = nullptr;
  if (remove) {
    if (watch != nullptr) closeWatch(watch);
    return;
  }
  if (watch == nullptr) {
    watch = new SignalWatch;
    watch->task = task;
    watch->index = index;
    int result = uv_signal_init(task->loop(), &watch->handle);
    if (result == 0) {
      watch->handle.data = watch;
      result = uv_signal_start(&watch->handle, onSignalArrived,
                               kSignals[index].number);
      if (result != 0) {
        uv_close(reinterpret_cast<uv_handle_t*>(&watch->handle), onWatchClosed);
      }
    } else {
      delete watch;
    }
    if (result != 0) {
      std::string message =
          std::string("uv_signal_start: ") + uv_strerror(result);
      throwError(isolate, message);
      return;
    }
    uv_unref(reinterpret_cast<uv_handle_t*>(&watch->handle));
    watches[index] = watch;
    task->registerNative(watch, &closeWatch);
  }
  watch->callback.Reset(isolate, info[1].As<v8::Function>());
}

// The task's parent: the process's parent, unless the process was made on
// the parent's behalf by another (the spawner).
pid_t taskParent = 0;

void onGroupSignal(int number, siginfo_t* info, void*) {
  pid_t parent = taskParent != 0 ? taskParent : getppid();
  if (info->si_code != SI_USER || info->si_pid != parent) return;
  // The parent's own signal does what it always did: end the process by it.
  signal(number, SIG_DFL);
  raise(number);
}

}  // namespace

void Signals::install(v8::Isolate* isolate,
                      v8::Local<v8::ObjectTemplate> global) {
  global->Set(newKey(isolate, "onSignal"),
              v8::FunctionTemplate::New(isolate, taskFunction<onSignal>));
}

void Signals::filterGroupSignals(pid_t parent) {
  taskParent = parent;
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_sigaction = onGroupSignal;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const SignalName& s : kSignals) sigaction(s.number, &action, nullptr);
}
