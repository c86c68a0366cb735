/*
 * Turns script failures into report text or into plain objects that script can read. A
 * ScriptExceptionScope reports what it caught when it is destroyed; reportException and
 * reportFailedValue feed the same path, reportFailure, which builds the whole text before handing
 * it to writeReport. The describe functions write nothing: they copy a failure's message and place
 * into fields, and describedCompletion applies that to a promise's rejection. Converting values
 * and reading their properties can run script that throws, so several helpers hold a TryCatch of
 * their own.
 */
#include "runtime/ScriptExceptionScope.h"

#include <cstdio>
#include <string>
#include <vector>

#include "base/Strings.h"
#include "runtime/Reports.h"
#include "runtime/Task.h"

namespace {

// Appends a conversion of value to UTF-8, or fallback when it yields
// nothing.
void writeValue(v8::Isolate* isolate, v8::Local<v8::Value> value,
                const char* fallback, std::string* out) {
  if (value.IsEmpty()) {
    *out += fallback;
    return;
  }
  // The conversion may call a script's toString; what that throws ends here and the fallback is
  // written instead.
  v8::TryCatch inner(isolate);
  std::string text;
  if (!toUtf8(isolate, value, &text)) {
    *out += fallback;
    return;
  }
  *out += text;
}

// Builds one plain object per frame, in the order of the trace. The handles are made in the
// caller's scope, so a HandleScope must be open.
v8::Local<v8::Array> stackTraceArray(v8::Isolate* isolate,
                                     v8::Local<v8::Context> context,
                                     v8::Local<v8::StackTrace> trace) {
  int count = trace->GetFrameCount();
  v8::Local<v8::Array> frames = v8::Array::New(isolate, count);
  for (int i = 0; i < count; ++i) {
    v8::Local<v8::StackFrame> frame = trace->GetFrame(isolate, i);
    v8::Local<v8::Object> entry = v8::Object::New(isolate);
    v8::Local<v8::Value> functionName = frame->GetFunctionName();
    v8::Local<v8::Value> scriptName = frame->GetScriptName();
    // A frame without a function name gets an empty string, one without a script name gets
    // undefined, so both fields can be set on every entry.
    if (functionName.IsEmpty()) functionName = v8::String::Empty(isolate);
    if (scriptName.IsEmpty()) scriptName = v8::Undefined(isolate);
    setField(context, entry, newKey(isolate, "functionName"), functionName);
    setField(context, entry, newKey(isolate, "scriptName"), scriptName);
    setField(context, entry, newKey(isolate, "lineNumber"),
             v8::Integer::New(isolate, frame->GetLineNumber()));
    setField(context, entry, newKey(isolate, "column"),
             v8::Integer::New(isolate, frame->GetColumn()));
    frames->CreateDataProperty(context, i, entry).FromMaybe(false);
  }
  return frames;
}

}  // namespace

ScriptExceptionScope::ScriptExceptionScope(Task* task)
    : _tryCatch(task->isolate()) {
  // Verbose lets message listeners hear of the exception although this scope catches it. The
  // captured message is what later gives the report its file, line and columns.
  _tryCatch.SetVerbose(true);
  _tryCatch.SetCaptureMessage(true);
}

// Reporting happens on leaving the scope, so the task's context should still be entered then:
// without a current context the report has no location, stack or causes.
ScriptExceptionScope::~ScriptExceptionScope() {
  if (!_tryCatch.HasCaught()) return;
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  // A termination stays as it is: letting go of it would resume script.
  if (!_tryCatch.CanContinue()) {
    reportException(isolate, _tryCatch);
    return;
  }
  v8::HandleScope handleScope(isolate);
  // Both handles are taken before the Reset below, which clears them from the TryCatch.
  v8::Local<v8::Value> exception = _tryCatch.Exception();
  v8::Local<v8::Message> message = _tryCatch.Message();
  // An exception native code threw outside any script stays scheduled
  // until the scope lets go of it, and would fail every call into script
  // the report makes (a stack or cause getter).
  _tryCatch.Reset();
  reportFailure(isolate, ReportKind::kException, exception, message);
}

// Leaves the TryCatch as it was: the caller still decides whether to reset or rethrow.
void reportException(v8::Isolate* isolate, const v8::TryCatch& tryCatch) {
  reportFailure(isolate, ReportKind::kException, tryCatch.Exception(),
                tryCatch.Message());
}

namespace {

// Causes a report follows before it stops (a cycle ends it sooner).
constexpr int kCauseLimit = 16;

// The stack text of an error object, or empty.
std::string stackText(v8::Isolate* isolate, v8::Local<v8::Context> context,
                      v8::Local<v8::Value> exception) {
  // Only objects are asked for a stack, so a thrown string or number falls back to its own text in
  // writeException.
  if (exception.IsEmpty() || !exception->IsObject()) return std::string();
  // The stack property may be a getter that throws; that counts as having no stack, and the report
  // goes on.
  v8::TryCatch inner(isolate);
  v8::Local<v8::Value> stack;
  if (!exception.As<v8::Object>()
           ->Get(context, newKey(isolate, "stack"))
           .ToLocal(&stack) ||
      stack->IsUndefined()) {
    return std::string();
  }
  std::string text;
  if (!toUtf8(isolate, stack, &text)) return std::string();
  return text;
}

// One exception of a report: where it happened (file, line, the source
// line and carets), when the engine knows, then its stack. An error made
// by native code outside any script has no place: its stack (or text)
// alone is written.
void writeException(v8::Isolate* isolate, v8::Local<v8::Context> context,
                    v8::Local<v8::Value> exception,
                    v8::Local<v8::Message> message, std::string* err) {
  v8::Local<v8::Value> resource;
  if (!message.IsEmpty()) resource = message->GetScriptResourceName();
  // All of these must hold before a place is written. An empty resource name counts as no place,
  // since the line would otherwise begin with a bare colon.
  bool located = !message.IsEmpty() && !context.IsEmpty() &&
                 !resource.IsEmpty() && resource->IsString() &&
                 resource.As<v8::String>()->Length() > 0;
  std::string stack = context.IsEmpty()
                          ? std::string()
                          : stackText(isolate, context, exception);
  if (!located) {
    if (!stack.empty()) {
      *err += stack;
    } else {
      writeValue(isolate, exception, "(null)", err);
    }
    *err += "\n";
    return;
  }
  writeValue(isolate, resource, "(null)", err);
  *err +=
      ":" + std::to_string(message->GetLineNumber(context).FromMaybe(0)) + ": ";
  writeValue(isolate, exception, "(null)", err);
  *err += "\n";
  v8::Local<v8::String> sourceLine;
  if (message->GetSourceLine(context).ToLocal(&sourceLine)) {
    writeValue(isolate, sourceLine, "(null)", err);
  } else {
    *err += "(null)";
  }
  *err += "\n";
  // Columns count from zero, so they serve directly as widths: start 4 and end 7 give four spaces
  // and three carets under the source line. Missing columns become 0 and leave the line blank.
  int start = message->GetStartColumn(context).FromMaybe(0);
  int end = message->GetEndColumn(context).FromMaybe(0);
  if (start > 0) err->append(static_cast<size_t>(start), ' ');
  if (end > start) err->append(static_cast<size_t>(end - start), '^');
  // The frames are listed by the stack text below.
  *err += "\n";
  if (!stack.empty()) {
    *err += stack;
    *err += "\n";
  }
}

// The own `cause` of an error object, or empty.
v8::Local<v8::Value> causeOf(v8::Isolate* isolate,
                             v8::Local<v8::Context> context,
                             v8::Local<v8::Value> exception) {
  if (exception.IsEmpty() || !exception->IsObject()) {
    return v8::Local<v8::Value>();
  }
  // Keeps an exception raised by the lookup from reaching the caller.
  v8::TryCatch inner(isolate);
  return ownField(context, exception.As<v8::Object>(),
                  newKey(isolate, "cause"));
}

}  // namespace

// Reports a value that arrives without a message, such as a promise's rejection reason. The handle
// must not be empty, as it is dereferenced at once.
void reportFailedValue(v8::Isolate* isolate, ReportKind kind,
                       v8::Local<v8::Value> reason) {
  v8::Local<v8::Message> message;
  // A native error carries its own stack, from which the engine can rebuild the place it was made.
  // For other values a message would describe the present call instead, so they go without one.
  if (reason->IsNativeError()) {
    message = v8::Exception::CreateMessage(isolate, reason);
  }
  reportFailure(isolate, kind, reason, message);
}

namespace {

// The report's text: the heading, the exception where it happened, then
// the chain of causes.
void writeFailure(v8::Isolate* isolate, Task* task, ReportKind kind,
                  v8::Local<v8::Value> exception,
                  v8::Local<v8::Message> message, std::string* err) {
  if (task != nullptr) *err += task->prefix() + " ";
  *err += kind == ReportKind::kRejection ? "Unhandled rejection" : "Exception";
  *err += ":\n";
  // With no isolate the heading is the whole report, since no value can be read.
  if (isolate == nullptr) return;

  // Holds the handles made for the message and the causes; only the text in err outlives it.
  v8::HandleScope handleScope(isolate);
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  writeException(isolate, context, exception, message, err);
  // Causes are property reads, which need a context.
  if (context.IsEmpty()) return;
  // The chain of causes, each where it was made: a module that threw is
  // reported under the require that ran it.
  std::vector<v8::Local<v8::Value>> seen{exception};
  // An empty exception yields an empty cause, so the loop below never compares against an empty
  // handle in seen.
  v8::Local<v8::Value> cause = causeOf(isolate, context, exception);
  for (int depth = 0; !cause.IsEmpty() && depth < kCauseLimit; ++depth) {
    for (v8::Local<v8::Value> earlier : seen) {
      // Identity ends a cycle: if A is caused by B and B by A, the report has A, then "[cause]: "
      // with B, and stops when A comes up again.
      if (earlier->StrictEquals(cause)) return;
    }
    seen.push_back(cause);
    *err += "[cause]: ";
    v8::Local<v8::Message> located;
    // A cause that is not a native error keeps an empty message, so only its stack or text is
    // written, without a place.
    if (cause->IsNativeError()) {
      located = v8::Exception::CreateMessage(isolate, cause);
    }
    writeException(isolate, context, cause, located, err);
    cause = causeOf(isolate, context, cause);
  }
}

}  // namespace

// The common end of every report here. A null isolate is allowed and means no task; the exception
// and message may be empty too, and the text then falls back to "(null)".
void reportFailure(v8::Isolate* isolate, ReportKind kind,
                   v8::Local<v8::Value> exception,
                   v8::Local<v8::Message> message) {
  Task* task = isolate ? Task::get(isolate) : nullptr;
  // Marks the task before any text is built, whether the report then goes to a sink or to standard
  // error.
  if (task != nullptr) task->setFailureReported();
  std::string text;
  writeFailure(isolate, task, kind, exception, message, &text);
  writeReport(task, kind, text);
}

// Copies a message into a plain object with message, fileName, lineNumber and sourceLine. The
// message must not be empty, and a context must be entered.
v8::Local<v8::Object> describeError(Task* task,
                                    v8::Local<v8::Message> message) {
  v8::Isolate* isolate = task->isolate();
  // Frees the handles made for the fields and frames on return; only the description is escaped to
  // the caller's scope.
  v8::EscapableHandleScope scope(isolate);
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::Object> description = v8::Object::New(isolate);
  v8::Local<v8::Value> sourceLine;
  v8::Local<v8::String> line;
  if (message->GetSourceLine(context).ToLocal(&line)) {
    sourceLine = line;
  } else {
    sourceLine = v8::String::Empty(isolate);
  }
  v8::Local<v8::Value> fileName = message->GetScriptResourceName();
  if (fileName.IsEmpty()) fileName = v8::Undefined(isolate);
  setField(context, description, newKey(isolate, "message"), message->Get());
  setField(context, description, newKey(isolate, "fileName"), fileName);
  setField(
      context, description, newKey(isolate, "lineNumber"),
      v8::Integer::New(isolate, message->GetLineNumber(context).FromMaybe(0)));
  setField(context, description, newKey(isolate, "sourceLine"), sourceLine);
  v8::Local<v8::StackTrace> trace = message->GetStackTrace();
  // The stackTrace field is left out altogether when the engine kept no trace, so readers must
  // expect it to be missing.
  if (!trace.IsEmpty()) {
    setField(context, description, newKey(isolate, "stackTrace"),
             stackTraceArray(isolate, context, trace));
  }
  return scope.Escape(description);
}

// Prefers the full description from the caught message. Without one, the result has a single
// field, message, holding the exception's text.
v8::Local<v8::Value> describeException(Task* task,
                                       const v8::TryCatch& tryCatch) {
  v8::Isolate* isolate = task->isolate();
  v8::EscapableHandleScope scope(isolate);
  v8::Local<v8::Message> message = tryCatch.Message();
  if (!message.IsEmpty()) return scope.Escape(describeError(task, message));
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::Object> description = v8::Object::New(isolate);
  v8::Local<v8::Value> exception = tryCatch.Exception();
  v8::Local<v8::String> text;
  {
    // A toString that throws gives an empty text, and its exception is dropped when this block
    // ends, before the field is set.
    v8::TryCatch inner(isolate);
    if (exception.IsEmpty() || !exception->ToString(context).ToLocal(&text)) {
      text = v8::String::Empty(isolate);
    }
  }
  setField(context, description, newKey(isolate, "message"), text);
  return scope.Escape(description);
}

namespace {

// The reaction that throws on a failure's description in its place.
void throwDescription(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::HandleScope handleScope(isolate);
  v8::Local<v8::Value> reason = info[0];
  // Anything but a native error is thrown on unchanged. Descriptions are plain objects, so one
  // that passes through here again is not described twice.
  if (!reason->IsNativeError()) {
    isolate->ThrowException(reason);
    return;
  }
  // Throwing inside the reaction rejects the promise that Catch returned, now with the description
  // as its reason.
  isolate->ThrowException(describeError(
      Task::get(isolate), v8::Exception::CreateMessage(isolate, reason)));
}

}  // namespace

// Derives a promise that fulfils as completion does but rejects with a description where the
// reason is a native error. Callers should wait on the result, not on completion.
v8::Local<v8::Value> describedCompletion(Task* task,
                                         v8::Local<v8::Promise> completion) {
  // An empty completion passes straight through as an empty result, the same answer as when the
  // reaction cannot be attached, so callers have one case to check.
  if (completion.IsEmpty()) return v8::Local<v8::Value>();
  v8::Isolate* isolate = task->isolate();
  v8::EscapableHandleScope scope(isolate);
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::Function> describe;
  v8::Local<v8::Promise> described;
  if (!v8::Function::New(context, throwDescription).ToLocal(&describe) ||
      !completion->Catch(context, describe).ToLocal(&described)) {
    return v8::Local<v8::Value>();
  }
  return scope.Escape(described);
}
