// onRuntimeReport(callback), trusted tasks: the runtime's own reports of
// this task (Reports.h) go to callback(kind, text) in place of standard
// error, so that a host can make them lines of its log.
//
// The hook is the task's report sink. A report can come where script
// cannot run (a termination, the middle of a rejection's report), so the
// sink only keeps it, and a zero timer hands what was kept to the callback
// from the loop. What the callback throws, and any report made while it
// runs, goes to standard error: a failing hook never reports through
// itself. The hook lives until the task ends (a null callback only clears
// it); reports still kept then go to standard error. exit() ends the
// process at once, as it does for everything else waiting for the loop.
#include <uv.h>

#include <string>
#include <utility>
#include <vector>

#include "base/Errors.h"
#include "base/Strings.h"
#include "globals/Globals.h"
#include "runtime/CallbackScope.h"
#include "runtime/Reports.h"
#include "runtime/Task.h"

namespace {

class ReportHook;

// The hook of the process's task (a process runs one task; the hook names
// its task, so one left from another is never used).
ReportHook* hook = nullptr;

class ReportHook : public ReportSink {
 public:
  explicit ReportHook(Task* task) : _task(task) {
    uv_timer_init(task->loop(), &_timer);
    _timer.data = this;
    task->registerNative(this, &destroy);
  }

  // Sets the callback (empty: none, reports to standard error again).
  void setCallback(v8::Isolate* isolate, v8::Local<v8::Function> callback) {
    if (callback.IsEmpty()) {
      _callback.Reset();
      if (_task->reportSink() == this) _task->setReportSink(nullptr);
      return;
    }
    _callback.Reset(isolate, callback);
    _task->setReportSink(this);
  }

  void take(ReportKind kind, const std::string& text) override {
    if (_delivering || _callback.IsEmpty() || _kept.size() >= kKeptLimit) {
      writeReportToStandardError(text);
      return;
    }
    _kept.emplace_back(kind, text);
    if (_kept.size() == 1) uv_timer_start(&_timer, onTimer, 0, 0);
  }

  Task* task() const { return _task; }

 private:
  // Reports kept for the loop beyond which they go to standard error.
  static constexpr size_t kKeptLimit = 1000;

  static void destroy(void* native) {
    ReportHook* self = static_cast<ReportHook*>(native);
    if (hook == self) hook = nullptr;
    if (self->_task->reportSink() == self) self->_task->setReportSink(nullptr);
    for (const auto& report : self->_kept) {
      writeReportToStandardError(report.second);
    }
    self->_kept.clear();
    self->_callback.Reset();
    uv_close(reinterpret_cast<uv_handle_t*>(&self->_timer),
             [](uv_handle_t* handle) {
               delete static_cast<ReportHook*>(handle->data);
             });
  }

  static void onTimer(uv_timer_t* timer) {
    static_cast<ReportHook*>(timer->data)->deliver();
  }

  void deliver() {
    std::vector<std::pair<ReportKind, std::string>> reports;
    reports.swap(_kept);
    v8::Isolate* isolate = _task->isolate();
    _delivering = true;
    {
      CallbackScope scope(_task, CallbackScope::kCallerCatches);
      size_t next = 0;
      for (; next < reports.size() && !_callback.IsEmpty(); ++next) {
        const std::string& text = reports[next].second;
        size_t length = text.size();
        if (length > 0 && text[length - 1] == '\n') --length;
        v8::Local<v8::String> textValue;
        if (!newUtf8String(isolate, text.data(), length).ToLocal(&textValue)) {
          writeReportToStandardError(text);
          continue;
        }
        v8::Local<v8::Value> arguments[] = {
            newUtf8String(isolate, reportKindName(reports[next].first)),
            textValue};
        // The callback may clear or replace the hook: call a local copy.
        v8::Local<v8::Function> callback = _callback.Get(isolate);
        v8::TryCatch tryCatch(isolate);
        if (!callback
                 ->Call(scope.context(), v8::Undefined(isolate), 2, arguments)
                 .IsEmpty()) {
          continue;
        }
        writeReportToStandardError(text);
        if (!tryCatch.CanContinue()) {
          tryCatch.ReThrow();
          ++next;
          break;
        }
        reportException(isolate, tryCatch);
      }
      for (; next < reports.size(); ++next) {
        writeReportToStandardError(reports[next].second);
      }
    }
    _delivering = false;
  }

  Task* _task;
  uv_timer_t _timer;
  v8::Global<v8::Function> _callback;
  std::vector<std::pair<ReportKind, std::string>> _kept;
  bool _delivering = false;
};

// onRuntimeReport(callback): callback(kind, text) takes the task's runtime
// reports from now on; null or undefined sends them to standard error
// again.
void onRuntimeReport(Task* task,
                     const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  bool remove = info[0]->IsNullOrUndefined();
  if (!remove && !info[0]->IsFunction()) {
    return throwError(isolate, "onRuntimeReport(): callback is not a function",
                      ErrorKind::kTypeError);
  }
  if (hook != nullptr && hook->task() != task) hook = nullptr;
  if (hook == nullptr) {
    if (remove) return;
    hook = new ReportHook(task);
  }
  hook->setCallback(
      isolate, remove ? v8::Local<v8::Function>() : info[0].As<v8::Function>());
}

}  // namespace

void installRuntimeReports(v8::Isolate* isolate,
                           v8::Local<v8::ObjectTemplate> global) {
  global->Set(
      newKey(isolate, "onRuntimeReport"),
      v8::FunctionTemplate::New(isolate, taskFunction<onRuntimeReport>));
}
