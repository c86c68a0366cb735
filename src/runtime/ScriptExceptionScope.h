// ScriptExceptionScope: the boundary between native code and script.
//
// Every native entry into script that no script caller waits on (the main
// script, timers, socket events, packets, promise settlement) runs inside
// one. An exception that nothing caught is reported on standard error when
// the scope ends and then discarded, so it never stops the event loop. The
// innermost scope wins: an exception it caught is not seen by outer scopes.
#pragma once

#include <v8.h>

#include "runtime/Reports.h"

class Task;

class ScriptExceptionScope {
 public:
  explicit ScriptExceptionScope(Task* task);
  ~ScriptExceptionScope();
  ScriptExceptionScope(const ScriptExceptionScope&) = delete;
  ScriptExceptionScope& operator=(const ScriptExceptionScope&) = delete;

  bool hasCaught() const { return _tryCatch.HasCaught(); }

 private:
  v8::TryCatch _tryCatch;
};

// Reports a caught exception (writeReport: standard error, or the task's
// sink).
void reportException(v8::Isolate* isolate, const v8::TryCatch& tryCatch);

// Reports a failure headed "<prefix> Exception:" or "<prefix> Unhandled
// rejection:" (by kind) for a value and the engine message that locates it
// (may be empty), and marks the task failed so that it ends with status 1.
void reportFailure(v8::Isolate* isolate, ReportKind kind,
                   v8::Local<v8::Value> exception,
                   v8::Local<v8::Message> message);

// reportFailure for a value that came with no engine message (a promise's
// rejection reason): an error object locates itself, where it was made; any
// other value has no place worth naming.
void reportFailedValue(v8::Isolate* isolate, ReportKind kind,
                       v8::Local<v8::Value> reason);

// The error description: {message, fileName, lineNumber, sourceLine,
// stackTrace?} built from an engine message.
v8::Local<v8::Object> describeError(Task* task, v8::Local<v8::Message> message);

// The description of a caught exception; an exception without a message is
// described by its string conversion alone.
v8::Local<v8::Value> describeException(Task* task,
                                       const v8::TryCatch& tryCatch);

// For an answer to a neighbour: completion (a script's evaluation, which
// may be empty) as a promise that rejects with the description of its
// failure; empty for an empty completion.
v8::Local<v8::Value> describedCompletion(Task* task,
                                         v8::Local<v8::Promise> completion);
