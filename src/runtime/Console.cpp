// console: log, info and debug write to standard output; warn, error and
// trace to standard error; one plain line per call (no task prefix),
// formatted as in Node.js (Inspect.cpp). Also assert, count, countReset,
// time, timeLog, timeEnd, dir, table (as log), group, groupCollapsed and
// groupEnd. Every method works detached from the object.
#include <uv.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <string>

#include "base/Strings.h"
#include "runtime/Inspect.h"
#include "runtime/ScriptHelpers.h"
#include "runtime/Task.h"

namespace {

// Labels of count and time a task may hold at once: their memory is the
// process's, not the engine heap's, so it is bounded here.
constexpr size_t kMaxLabels = 10000;

enum class Stream { kOut, kErr };

// Writes text and a newline, each line indented by the group depth.
void writeLine(Task* task, Stream stream, const std::u16string& text) {
  std::u16string indented;
  // The count is in spaces, not groups: two open groups make it 4.
  std::u16string indent(static_cast<size_t>(task->_consoleIndent), u' ');
  indented.reserve(text.size() + indent.size() + 1);
  indented += indent;
  for (char16_t unit : text) {
    indented.push_back(unit);
    // The indent goes after each inner newline, so at depth 2 "a\nb" becomes "  a\n  b\n". The
    // closing newline is added after the loop and so gets no indent behind it, which would
    // otherwise shift the next call's line.
    if (unit == u'\n') indented += indent;
  }
  indented.push_back(u'\n');
  std::string bytes = toUtf8Text(indented);
  FILE* out = stream == Stream::kOut ? stdout : stderr;
  // Standard error is unbuffered: what is still buffered for standard
  // output goes first, so the two keep their order on one terminal.
  if (out == stderr) fflush(stdout);
  // Written by length, so a NUL inside the text does not cut the line short.
  fwrite(bytes.data(), 1, bytes.size(), out);
}

// Formats the arguments from index first on behind lead and prints the result as one entry.
// Formatting ends before anything is written, so when formatArguments fails no partial line
// appears.
void writeFormatted(const v8::FunctionCallbackInfo<v8::Value>& info,
                    Stream stream, int first, const std::u16string& lead) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::HandleScope handleScope(isolate);
  std::u16string text = lead;
  if (!formatArguments(isolate, info, first, &text)) return;
  writeLine(Task::get(isolate), stream, text);
}

void log(const v8::FunctionCallbackInfo<v8::Value>& info) {
  writeFormatted(info, Stream::kOut, 0, u"");
}

void error(const v8::FunctionCallbackInfo<v8::Value>& info) {
  writeFormatted(info, Stream::kErr, 0, u"");
}

// Takes UTF-8 and goes through an engine string to get the UTF-16 units writeLine wants. Should
// that conversion fail, the bare "Warning: " line is still written.
void warning(Task* task, const std::string& text) {
  std::u16string line = u"Warning: ";
  v8::Isolate* isolate = task->isolate();
  v8::HandleScope handleScope(isolate);
  v8::Local<v8::String> string;
  if (newUtf8String(isolate, text.data(), text.size()).ToLocal(&string)) {
    std::u16string units(static_cast<size_t>(string->Length()), u'\0');
    // An empty string has no first unit to point at, so it skips the copy.
    if (!units.empty()) {
      // -1 copies up to the end of the string. The buffer holds exactly Length() units, so a
      // terminator must not be written.
      string->Write(isolate, reinterpret_cast<uint16_t*>(&units[0]), 0, -1,
                    v8::String::NO_NULL_TERMINATION);
    }
    line += units;
  }
  writeLine(task, Stream::kErr, line);
}

// The stack of the caller as the engine prints stacks: "    at f (file:1:2)".
std::u16string callerStack(v8::Isolate* isolate) {
  std::string out;
  // At most the 10 innermost frames are captured; deeper callers are left out.
  v8::Local<v8::StackTrace> trace =
      v8::StackTrace::CurrentStackTrace(isolate, 10, v8::StackTrace::kDetailed);
  for (int i = 0; i < trace->GetFrameCount(); ++i) {
    v8::Local<v8::StackFrame> frame = trace->GetFrame(isolate, i);
    std::string function;
    std::string script;
    v8::Local<v8::String> functionName = frame->GetFunctionName();
    v8::Local<v8::String> scriptName = frame->GetScriptName();
    if (!functionName.IsEmpty()) toUtf8(isolate, functionName, &function);
    // Code without a script name, or with one that cannot be converted, still gets a place, such
    // as "<anonymous>:1:2".
    if (scriptName.IsEmpty() || !toUtf8(isolate, scriptName, &script)) {
      script = "<anonymous>";
    }
    std::string place = script + ":" + std::to_string(frame->GetLineNumber()) +
                        ":" + std::to_string(frame->GetColumn());
    // The newline leads each frame, so the result can be appended straight to a message, and
    // writeLine supplies the last newline.
    out += "\n    at ";
    // A frame without a function name shows the bare place: "at file:1:2" instead of "at f
    // (file:1:2)".
    out += function.empty() ? place : function + " (" + place + ")";
  }
  v8::Local<v8::String> string;
  std::u16string text;
  if (newUtf8String(isolate, out.data(), out.size()).ToLocal(&string)) {
    text.resize(static_cast<size_t>(string->Length()));
    if (!text.empty()) {
      string->Write(isolate, reinterpret_cast<uint16_t*>(&text[0]), 0, -1,
                    v8::String::NO_NULL_TERMINATION);
    }
  }
  return text;
}

void trace(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::HandleScope handleScope(isolate);
  std::u16string text = u"Trace";
  std::u16string message;
  if (!formatArguments(isolate, info, 0, &message)) return;
  // The number of arguments decides, not the message: trace() prints "Trace", while trace("")
  // still gets the colon.
  if (info.Length() > 0) text += u": " + message;
  text += callerStack(isolate);
  writeLine(Task::get(isolate), Stream::kErr, text);
}

void assertion(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  // A missing argument reads as undefined, so assert() without arguments counts as failed.
  if (info[0]->BooleanValue(isolate)) return;
  if (info.Length() < 2) {
    writeLine(Task::get(isolate), Stream::kErr, u"Assertion failed");
  } else if (info[1]->IsString()) {
    // The message joins the format string, so its directives still apply.
    writeFormatted(info, Stream::kErr, 1, u"Assertion failed: ");
  } else {
    // A first value that is not a string is not joined to the lead by a colon: assert(false, 5)
    // prints "Assertion failed 5".
    writeFormatted(info, Stream::kErr, 1, u"Assertion failed ");
  }
}

// The label argument: "default" when missing or undefined.
bool label(const v8::FunctionCallbackInfo<v8::Value>& info, std::string* out) {
  // Only undefined selects the default; null goes through the conversion below. On false the
  // callers return at once, without output or a change to their maps.
  if (info[0]->IsUndefined()) {
    *out = "default";
    return true;
  }
  return toUtf8(info.GetIsolate(), info[0], out);
}

void count(const v8::FunctionCallbackInfo<v8::Value>& info) {
  Task* task = Task::get(info.GetIsolate());
  std::string name;
  if (!label(info, &name)) return;
  auto entry = task->_consoleCounts.find(name);
  if (entry == task->_consoleCounts.end()) {
    // Checked for new names only: with 10000 labels held, those already known go on counting.
    if (task->_consoleCounts.size() >= kMaxLabels) {
      warning(task, "Too many count labels; '" + name + "' is not counted");
      return;
    }
    // Starts at 0 because the increment below also applies to a new entry, so the first call
    // prints "name: 1".
    entry = task->_consoleCounts.emplace(name, 0).first;
  }
  ++entry->second;
  std::string text = name + ": " + std::to_string(entry->second);
  v8::HandleScope handleScope(info.GetIsolate());
  v8::Local<v8::String> string;
  if (!newUtf8String(info.GetIsolate(), text.data(), text.size()).ToLocal(&string)) return;
  // The text holds at least ": " and a digit, so the line is not empty and its first unit can be
  // addressed.
  std::u16string line(static_cast<size_t>(string->Length()), u'\0');
  string->Write(info.GetIsolate(), reinterpret_cast<uint16_t*>(&line[0]), 0, -1,
                v8::String::NO_NULL_TERMINATION);
  writeLine(task, Stream::kOut, line);
}

void countReset(const v8::FunctionCallbackInfo<v8::Value>& info) {
  Task* task = Task::get(info.GetIsolate());
  std::string name;
  if (!label(info, &name)) return;
  // The entry is removed, not set to 0. The next count of that name starts at 1 again, and its
  // place under kMaxLabels is free.
  if (task->_consoleCounts.erase(name) == 0) {
    warning(task, "Count for '" + name + "' does not exist");
  }
}

void time(const v8::FunctionCallbackInfo<v8::Value>& info) {
  Task* task = Task::get(info.GetIsolate());
  std::string name;
  if (!label(info, &name)) return;
  // A running timer keeps its start: a second time() with the same label warns and does not
  // restart it.
  if (task->_consoleTimers.count(name) != 0) {
    warning(task, "Label '" + name + "' already exists for console.time()");
    return;
  }
  if (task->_consoleTimers.size() >= kMaxLabels) {
    warning(task, "Too many timer labels; '" + name + "' is not timed");
    return;
  }
  // A monotonic clock in nanoseconds, so changes to the system's time do not disturb the
  // difference timeReport takes.
  task->_consoleTimers[name] = uv_hrtime();
}

// Elapsed time as Node.js shows it: "1.234ms", "1.500s", "1:02.345 (m:ss.mmm)".
std::string elapsedText(uint64_t nanoseconds) {
  double ms = static_cast<double>(nanoseconds) / 1e6;
  char buffer[64];
  if (ms >= 60000) {
    // For 3723004 ms: 1 hour leaves 123004, 2 minutes leave 3004, and the result is "1:02:03.004
    // (h:mm:ss.mmm)".
    uint64_t hours = static_cast<uint64_t>(ms / 3600000);
    double rest = ms - static_cast<double>(hours) * 3600000;
    uint64_t minutes = static_cast<uint64_t>(rest / 60000);
    double seconds = (rest - static_cast<double>(minutes) * 60000) / 1000;
    if (hours != 0) {
      snprintf(buffer, sizeof(buffer), "%" PRIu64 ":%02" PRIu64 ":%06.3f (h:mm:ss.mmm)",
               hours, minutes, seconds);
    } else {
      // %06.3f pads to six characters, two digits before the point: 62345 ms gives "1:02.345". The
      // leading minutes are not padded.
      snprintf(buffer, sizeof(buffer), "%" PRIu64 ":%06.3f (m:ss.mmm)", minutes, seconds);
    }
    return buffer;
  }
  if (ms >= 1000) {
    snprintf(buffer, sizeof(buffer), "%.3fs", ms / 1000);
    return buffer;
  }
  // Up to three decimals, without trailing zeros.
  snprintf(buffer, sizeof(buffer), "%.3f", ms);
  // "1.230" becomes "1.23" and "5.000" becomes "5.", which then loses its point. The loop stops at
  // the point at the latest, so "0.000" ends as "0".
  std::string text = buffer;
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text + "ms";
}

// Shared by timeLog and timeEnd; end says whether the timer is removed after it has been read.
void timeReport(const v8::FunctionCallbackInfo<v8::Value>& info, bool end) {
  v8::Isolate* isolate = info.GetIsolate();
  Task* task = Task::get(isolate);
  std::string name;
  if (!label(info, &name)) return;
  auto entry = task->_consoleTimers.find(name);
  if (entry == task->_consoleTimers.end()) {
    warning(task, "No such label '" + name + "' for console." +
                      (end ? "timeEnd()" : "timeLog()"));
    return;
  }
  // The clock is read before any further arguments are formatted, so that work does not count as
  // elapsed time.
  std::string head = name + ": " + elapsedText(uv_hrtime() - entry->second);
  // Must follow the line above, which still reads through entry; erasing makes the iterator
  // invalid.
  if (end) task->_consoleTimers.erase(entry);
  v8::HandleScope handleScope(isolate);
  v8::Local<v8::String> string;
  if (!newUtf8String(isolate, head.data(), head.size()).ToLocal(&string)) return;
  std::u16string lead(static_cast<size_t>(string->Length()), u'\0');
  string->Write(isolate, reinterpret_cast<uint16_t*>(&lead[0]), 0, -1,
                v8::String::NO_NULL_TERMINATION);
  // timeLog("x", 42) appends its further arguments, as in "x: 5ms 42"; timeEnd ignores them.
  if (!end && info.Length() > 1) {
    lead += u" ";
    writeFormatted(info, Stream::kOut, 1, lead);
  } else {
    writeLine(task, Stream::kOut, lead);
  }
}

void timeEnd(const v8::FunctionCallbackInfo<v8::Value>& info) {
  timeReport(info, true);
}

void timeLog(const v8::FunctionCallbackInfo<v8::Value>& info) {
  timeReport(info, false);
}

// dir(value, {depth, showHidden}): the view of one value, strings quoted.
void dir(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::HandleScope handleScope(isolate);
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  InspectOptions options;
  if (info[1]->IsObject()) {
    v8::Local<v8::Object> settings = info[1].As<v8::Object>();
    v8::Local<v8::Value> depth;
    // Reading a setting can run a getter. If it throws, nothing is printed and the exception goes
    // on to the caller.
    if (!settings->Get(context, newKey(isolate, "depth")).ToLocal(&depth)) return;
    // null and an infinity of either sign give -1. A NaN, a finite negative number or a value that
    // is not a number leaves the default depth.
    if (depth->IsNull() ||
        (depth->IsNumber() && std::isinf(depth.As<v8::Number>()->Value()))) {
      options.depth = -1;
    } else if (depth->IsNumber() && depth.As<v8::Number>()->Value() >= 0) {
      double levels = depth.As<v8::Number>()->Value();
      // Limited before the cast, since converting a double outside int's range is undefined.
      // Fractions are cut: 2.7 gives 2.
      options.depth = levels > 1000 ? 1000 : static_cast<int>(levels);
    }
    v8::Local<v8::Value> hidden;
    if (!settings->Get(context, newKey(isolate, "showHidden")).ToLocal(&hidden)) return;
    options.showHidden = hidden->BooleanValue(isolate);
  }
  std::u16string text;
  inspectValue(isolate, info[0], options, &text);
  writeLine(Task::get(isolate), Stream::kOut, text);
}

void group(const v8::FunctionCallbackInfo<v8::Value>& info) {
  Task* task = Task::get(info.GetIsolate());
  // The heading is written before the indent grows, so it lines up with the text outside the
  // group. Without arguments no line is printed.
  if (info.Length() > 0) writeFormatted(info, Stream::kOut, 0, u"");
  // Deep enough for any reading; a runaway loop cannot grow it further.
  if (task->_consoleIndent < 1000) task->_consoleIndent += 2;
}

void groupEnd(const v8::FunctionCallbackInfo<v8::Value>& info) {
  Task* task = Task::get(info.GetIsolate());
  // A surplus groupEnd does nothing. The indent must not go below 0, because writeLine converts it
  // to size_t, where a negative number would become huge.
  if (task->_consoleIndent >= 2) task->_consoleIndent -= 2;
}

}  // namespace

void installConsole(v8::Local<v8::Context> context) {
  v8::Isolate* isolate = context->GetIsolate();
  v8::HandleScope handleScope(isolate);
  v8::Context::Scope contextScope(context);
  v8::Local<v8::Object> console = v8::Object::New(isolate);
  static const struct {
    const char* name;
    v8::FunctionCallback callback;
  } kMethods[] = {
      {"log", log},           {"info", log},
      {"debug", log},         {"warn", error},
      {"error", error},       {"trace", trace},
      {"assert", assertion},  {"count", count},
      {"countReset", countReset}, {"time", time},
      {"timeLog", timeLog},   {"timeEnd", timeEnd},
      {"dir", dir},           {"table", log},
      {"group", group},       {"groupCollapsed", group},
      {"groupEnd", groupEnd},
  };
  for (const auto& method : kMethods) {
    v8::Local<v8::String> name = newKey(isolate, method.name);
    v8::Local<v8::Function> function;
    // The callbacks find their state through the isolate and do not use the receiver, which is why
    // they work detached.
    if (!v8::Function::New(context, method.callback).ToLocal(&function)) return;
    function->SetName(name);
    setField(context, console, name, function);
  }
  // DontEnum keeps console out of a listing of the global's keys; scripts can still replace or
  // delete it.
  context->Global()
      ->DefineOwnProperty(context, newKey(isolate, "console"), console,
                          v8::DontEnum)
      .FromMaybe(false);
}
