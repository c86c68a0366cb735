// console: log, info and debug write to standard output; warn, error and
// trace to standard error; one plain line per call (no task prefix),
// formatted as in Node.js (Inspect.h). Also assert, count, countReset,
// time, timeLog, timeEnd, dir, table, group, groupCollapsed and groupEnd. Every
// method works detached from the object.
#include <uv.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/Errors.h"
#include "base/Strings.h"
#include "base/TextCodecs.h"
#include "globals/Globals.h"
#include "globals/Inspect.h"
#include "globals/InspectText.h"
#include "runtime/CallbackScope.h"
#include "runtime/Task.h"

namespace {

// Labels of count and time a task may hold at once: their memory is the
// process's, not the engine heap's, so it is bounded here.
constexpr size_t kMaxLabels = 10000;

// Names the destination of a line. The console methods only build UTF-16 text and pick a value
// here; writeLine alone turns it into stdout or stderr and does the writing.
enum class Stream { kOut, kErr };

// The console's state in a task: console.count counts and console.time
// starts by label, and the indentation of console.group.
class ConsoleState : public TaskPart {
 public:
  explicit ConsoleState(Task* task) : TaskPart(task) {}

  // Each entry holds the number last printed for its label, so it is at least 1 once count
  // returns. countReset removes the entry instead of storing zero.
  std::map<std::string, int64_t> counts;
  // Start times from uv_hrtime, in nanoseconds of a monotonic clock, so a change of the wall clock
  // does not distort a measurement. A label is present exactly while its timer runs.
  std::map<std::string, uint64_t> timers;
  // Counted in spaces, not in levels. It moves in steps of two between 0 and 1000 and must not go
  // negative, because writeLine casts it to size_t for a string length.
  int32_t indent = 0;
};

// Writes text and a newline, each line indented by the group depth.
void writeLine(Task* task, Stream stream, const std::u16string& text) {
  ConsoleState* state = task->part<ConsoleState>();
  std::u16string indented;
  std::u16string indent(static_cast<size_t>(state->indent), u' ');
  indented.reserve(text.size() + indent.size() + 1);
  indented += indent;
  // The indentation is repeated after every newline inside the text, so a value printed over
  // several lines stays within its group. With an indent of 2, "a\nb" is written as "  a\n  b\n".
  for (char16_t unit : text) {
    indented.push_back(unit);
    if (unit == u'\n') indented += indent;
  }
  indented.push_back(u'\n');
  // The finished line goes out in one fwrite with an explicit length, so a U+0000 in the text is
  // written like other characters and does not cut the line short.
  std::string bytes = encodeUtf8(indented);
  FILE* out = stream == Stream::kOut ? stdout : stderr;
  // Standard error is unbuffered: what is still buffered for standard
  // output goes first, so the two keep their order on one terminal.
  if (out == stderr) fflush(stdout);
  fwrite(bytes.data(), 1, bytes.size(), out);
}

// The common path of the formatting methods. The text starts as lead, and the arguments from index
// first onwards are formatted behind it, so callers can skip a condition or a label that is not
// part of the message.
void writeFormatted(Task* task, const v8::FunctionCallbackInfo<v8::Value>& info,
                    Stream stream, int first, const std::u16string& lead) {
  std::u16string text = lead;
  // When formatting fails nothing is written at all, not even the lead, so no half line reaches
  // the stream.
  if (!formatArguments(info.GetIsolate(), info, first, &text)) return;
  writeLine(task, stream, text);
}

void log(Task* task, const v8::FunctionCallbackInfo<v8::Value>& info) {
  writeFormatted(task, info, Stream::kOut, 0, u"");
}

void error(Task* task, const v8::FunctionCallbackInfo<v8::Value>& info) {
  writeFormatted(task, info, Stream::kErr, 0, u"");
}

// The text goes straight to writeLine and not through the argument formatter, so a label such as
// "50%d" appears unchanged in the message.
void warning(Task* task, const std::string& text) {
  writeLine(task, Stream::kErr, u"Warning: " + decodeUtf8(text));
}

// The stack of the caller as the engine prints stacks: "    at f (file:1:2)".
std::u16string callerStack(v8::Isolate* isolate) {
  std::string out;
  // At most ten frames are captured, starting from the innermost, which bounds the output of a
  // deep recursion.
  v8::Local<v8::StackTrace> trace =
      v8::StackTrace::CurrentStackTrace(isolate, 10, v8::StackTrace::kDetailed);
  for (int i = 0; i < trace->GetFrameCount(); ++i) {
    v8::Local<v8::StackFrame> frame = trace->GetFrame(isolate, i);
    std::string function;
    std::string script;
    v8::Local<v8::String> functionName = frame->GetFunctionName();
    v8::Local<v8::String> scriptName = frame->GetScriptName();
    // A frame without a function name leaves this string empty, and the line below then prints the
    // bare place, "at file:1:2", without parentheses.
    if (!functionName.IsEmpty()) toUtf8(isolate, functionName, &function);
    if (scriptName.IsEmpty() || !toUtf8(isolate, scriptName, &script)) {
      script = "<anonymous>";
    }
    std::string place = script + ":" + std::to_string(frame->GetLineNumber()) +
                        ":" + std::to_string(frame->GetColumn());
    // The newline comes before each frame and not after it, so the result can be appended directly
    // to a heading and ends without a newline of its own; writeLine adds the last one.
    out += "\n    at ";
    out += function.empty() ? place : function + " (" + place + ")";
  }
  return decodeUtf8(out);
}

void trace(Task* task, const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  std::u16string text = u"Trace";
  std::u16string message;
  // The message is formatted into its own string because the separator depends on whether there
  // are arguments: trace() prints "Trace", while trace("x") prints "Trace: x", each followed by
  // the stack.
  if (!formatArguments(isolate, info, 0, &message)) return;
  if (info.Length() > 0) text += u": " + message;
  text += callerStack(isolate);
  writeLine(task, Stream::kErr, text);
}

void assertion(Task* task, const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  // Reading past the last argument yields undefined, so assert() without arguments counts as
  // failed. A condition that holds returns before any formatting work is done.
  if (info[0]->BooleanValue(isolate)) return;
  if (info.Length() < 2) {
    writeLine(task, Stream::kErr, u"Assertion failed");
  } else if (info[1]->IsString()) {
    // The message joins the format string, so its directives still apply.
    writeFormatted(task, info, Stream::kErr, 1, u"Assertion failed: ");
  } else {
    // A value that is not a string cannot continue the heading as a format string, so it is set
    // off by a space instead of a colon.
    writeFormatted(task, info, Stream::kErr, 1, u"Assertion failed ");
  }
}

// The label argument: "default" when missing or undefined.
bool label(const v8::FunctionCallbackInfo<v8::Value>& info, std::string* out) {
  // Only undefined selects the default label; null and the rest are converted to text. When the
  // conversion fails, callers return at once and leave their state as it was.
  if (info[0]->IsUndefined()) {
    *out = "default";
    return true;
  }
  return toUtf8(info.GetIsolate(), info[0], out);
}

void count(Task* task, const v8::FunctionCallbackInfo<v8::Value>& info) {
  ConsoleState* state = task->part<ConsoleState>();
  std::string name;
  if (!label(info, &name)) return;
  auto entry = state->counts.find(name);
  if (entry == state->counts.end()) {
    // The limit applies to new labels only. With 10000 labels held, the known ones go on counting
    // and an unknown one gets the warning.
    if (state->counts.size() >= kMaxLabels) {
      warning(task, "Too many count labels; '" + name + "' is not counted");
      return;
    }
    // A new entry starts at 0 because the increment below serves new and old labels alike: the
    // first call prints 1, the second 2.
    entry = state->counts.emplace(name, 0).first;
  }
  ++entry->second;
  std::string text = name + ": " + std::to_string(entry->second);
  writeLine(task, Stream::kOut, decodeUtf8(text));
}

void countReset(Task* task, const v8::FunctionCallbackInfo<v8::Value>& info) {
  ConsoleState* state = task->part<ConsoleState>();
  std::string name;
  if (!label(info, &name)) return;
  // Erasing gives the slot back under kMaxLabels as well, and the next count of this label starts
  // again at 1. The result of erase tells whether the label existed.
  if (state->counts.erase(name) == 0) {
    warning(task, "Count for '" + name + "' does not exist");
  }
}

void time(Task* task, const v8::FunctionCallbackInfo<v8::Value>& info) {
  ConsoleState* state = task->part<ConsoleState>();
  std::string name;
  if (!label(info, &name)) return;
  // A running timer keeps its original start. This test precedes the limit, so repeating a known
  // label reports the duplicate even when the table is full.
  if (state->timers.count(name) != 0) {
    warning(task, "Label '" + name + "' already exists for console.time()");
    return;
  }
  if (state->timers.size() >= kMaxLabels) {
    warning(task, "Too many timer labels; '" + name + "' is not timed");
    return;
  }
  state->timers[name] = uv_hrtime();
}

// Elapsed time as Node.js shows it: "1.234ms", "1.500s", "1:02.345 (m:ss.mmm)".
std::string elapsedText(uint64_t nanoseconds) {
  double ms = static_cast<double>(nanoseconds) / 1e6;
  char buffer[64];
  // From one minute on, the value is split from the largest unit down. 3723004 ms gives 1 hour, a
  // rest of 123004 ms, then 2 minutes and 3.004 seconds, printed as "1:02:03.004". The %06.3f pads
  // the seconds to two digits before the point.
  if (ms >= 60000) {
    uint64_t hours = static_cast<uint64_t>(ms / 3600000);
    double rest = ms - static_cast<double>(hours) * 3600000;
    uint64_t minutes = static_cast<uint64_t>(rest / 60000);
    double seconds = (rest - static_cast<double>(minutes) * 60000) / 1000;
    if (hours != 0) {
      snprintf(buffer, sizeof(buffer),
               "%" PRIu64 ":%02" PRIu64 ":%06.3f (h:mm:ss.mmm)", hours, minutes,
               seconds);
    } else {
      snprintf(buffer, sizeof(buffer), "%" PRIu64 ":%06.3f (m:ss.mmm)", minutes,
               seconds);
    }
    return buffer;
  }
  if (ms >= 1000) {
    snprintf(buffer, sizeof(buffer), "%.3fs", ms / 1000);
    return buffer;
  }
  // Up to three decimals, without trailing zeros.
  snprintf(buffer, sizeof(buffer), "%.3f", ms);
  // The format always leaves a decimal point, so stripping zeros stops there at the latest and
  // cannot eat digits of the whole part: "12.500" becomes "12.5", and "100.000" becomes "100." and
  // then "100".
  std::string text = buffer;
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text + "ms";
}

// Does the work of timeEnd and timeLog. They differ in that end removes the timer and ignores
// further arguments, while timeLog keeps it running and prints them.
void timeReport(Task* task, const v8::FunctionCallbackInfo<v8::Value>& info,
                bool end) {
  ConsoleState* state = task->part<ConsoleState>();
  std::string name;
  if (!label(info, &name)) return;
  auto entry = state->timers.find(name);
  if (entry == state->timers.end()) {
    warning(task, "No such label '" + name + "' for console." +
                      (end ? "timeEnd()" : "timeLog()"));
    return;
  }
  // The elapsed time is taken before the entry is erased, since erasing invalidates the iterator,
  // and before further arguments are formatted, so their formatting does not count towards it.
  std::string head = name + ": " + elapsedText(uv_hrtime() - entry->second);
  if (end) state->timers.erase(entry);
  std::u16string lead = decodeUtf8(head);
  // Argument 0 is the label, already part of the lead, so formatting starts at index 1 and the
  // added space separates the two.
  if (!end && info.Length() > 1) {
    lead += u" ";
    writeFormatted(task, info, Stream::kOut, 1, lead);
  } else {
    writeLine(task, Stream::kOut, lead);
  }
}

void timeEnd(Task* task, const v8::FunctionCallbackInfo<v8::Value>& info) {
  timeReport(task, info, true);
}

void timeLog(Task* task, const v8::FunctionCallbackInfo<v8::Value>& info) {
  timeReport(task, info, false);
}

// dir(value, {depth, showHidden}): the view of one value, strings quoted.
void dir(Task* task, const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  InspectOptions options;
  if (info[1]->IsObject()) {
    v8::Local<v8::Object> settings = info[1].As<v8::Object>();
    v8::Local<v8::Value> depth;
    // Reading an option can run a getter of the caller's object. If it throws, dir returns without
    // printing and leaves the exception to the caller.
    if (!settings->Get(context, newKey(isolate, "depth")).ToLocal(&depth))
      return;
    // Null or an infinite number lifts the depth limit. NaN, a negative finite number or a value
    // of another type matches neither branch, and the default depth stays.
    if (depth->IsNull() ||
        (depth->IsNumber() && std::isinf(depth.As<v8::Number>()->Value()))) {
      options.depth = InspectOptions::kUnlimited;
    } else if (depth->IsNumber() && depth.As<v8::Number>()->Value() >= 0) {
      // The cap is applied before the cast, because converting a double outside the range of int
      // is undefined behaviour. A depth of 1e300 becomes 1000, and 2.9 is truncated to 2.
      double levels = depth.As<v8::Number>()->Value();
      options.depth = levels > 1000 ? 1000 : static_cast<int>(levels);
    }
    v8::Local<v8::Value> hidden;
    if (!settings->Get(context, newKey(isolate, "showHidden")).ToLocal(&hidden))
      return;
    options.showHidden = hidden->BooleanValue(isolate);
  }
  std::u16string text;
  inspectValue(isolate, info[0], options, &text);
  writeLine(task, Stream::kOut, text);
}

void group(Task* task, const v8::FunctionCallbackInfo<v8::Value>& info) {
  ConsoleState* state = task->part<ConsoleState>();
  // The heading is written before the indentation grows, so it stands at the level of the
  // enclosing group and only later lines move in. Without arguments no line is written.
  if (info.Length() > 0) writeFormatted(task, info, Stream::kOut, 0, u"");
  // Deep enough for any reading; a runaway loop cannot grow it further.
  if (state->indent < 1000) state->indent += 2;
}

void groupEnd(Task* task, const v8::FunctionCallbackInfo<v8::Value>& info) {
  ConsoleState* state = task->part<ConsoleState>();
  // A groupEnd without an open group changes nothing, which keeps the indentation from falling
  // below zero.
  if (state->indent >= 2) state->indent -= 2;
}

// --- table

// A cell: the view of a value, one level deep (objects of more than two
// keys just named), arrays cut after three entries, on one line.
std::u16string cellOf(v8::Isolate* isolate, v8::Local<v8::Value> value) {
  InspectOptions options;
  options.depth = 0;
  options.maxArrayLength = 3;
  options.breakLength = InspectOptions::kUnlimited;
  // Proxies are left out because listing their keys would run handler code, and arrays because
  // maxArrayLength already limits them.
  if (value->IsObject() && !value->IsArray() && !value->IsProxy()) {
    v8::Local<v8::Array> keys;
    if (value.As<v8::Object>()
            ->GetOwnPropertyNames(isolate->GetCurrentContext())
            .ToLocal(&keys) &&
        keys->Length() > 2) {
      options.depth = -1;
    }
  }
  std::u16string text;
  inspectValue(isolate, value, options, &text);
  return text;
}

// Collects a grid whose columns become known only as rows arrive. Each row stores just the cells
// it has, as pairs of column number and text, and render fills the gaps once all headers are
// there. Call addRow before set, which writes to the last row. Column numbers stay valid, since
// headers are only appended.
class Table {
 public:
  explicit Table(std::u16string indexHeader) {
    _headers.push_back(indexHeader);
  }

  // The column of a header, added on first use.
  size_t column(const std::u16string& header) {
    // The search starts at 1, so a data key spelled like the index header gets a column of its own
    // instead of overwriting the index.
    for (size_t i = 1; i < _headers.size(); ++i) {
      if (_headers[i] == header) return i;
    }
    _headers.push_back(header);
    return _headers.size() - 1;
  }

  void addRow(const std::u16string& index) {
    _rows.emplace_back();
    // The first pair of a row is its index text; render relies on that position and reads it as
    // row[0].
    _rows.back().emplace_back(1, index);
  }

  void set(size_t column, const std::u16string& text) {
    _rows.back().emplace_back(column, text);
  }

  // Box-drawn, every cell left-aligned with one space either side; the
  // Values column, when there is one, comes last.
  std::u16string render() {
    // Zero can stand for "no Values column" because column 0 always belongs to the index.
    size_t values = 0;
    for (size_t i = 1; i < _headers.size(); ++i) {
      if (_headers[i] == u"Values") values = i;
    }
    // Maps display positions to column numbers. With headers "(index)", "Values", "a", the Values
    // column is number 1 and the order becomes 0, 2, 1.
    std::vector<size_t> order;
    for (size_t i = 0; i < _headers.size(); ++i) {
      if (i != values || values == 0) order.push_back(i);
    }
    if (values != 0) order.push_back(values);
    std::vector<std::vector<std::u16string>> cells;
    for (auto& row : _rows) {
      // Starts with an empty string for every header, so a column this row never set is drawn
      // blank.
      std::vector<std::u16string> line(_headers.size());
      line[0] = row[0].second;
      for (size_t i = 1; i < row.size(); ++i)
        line[row[i].first] = row[i].second;
      cells.push_back(line);
    }
    // Indexed by display position like order, not by column number. The 2 added to each width is
    // the space on either side of the text.
    std::vector<size_t> widths;
    for (size_t column : order) {
      size_t width = columnsOf(_headers[column]);
      for (auto& line : cells) width = std::max(width, columnsOf(line[column]));
      widths.push_back(width + 2);
    }
    auto rule = [&](const char16_t* left, const char16_t* middle,
                    const char16_t* right) {
      std::u16string out = left;
      for (size_t i = 0; i < widths.size(); ++i) {
        if (i != 0) out += middle;
        out += std::u16string(widths[i], u'\u2500');
      }
      return out + right + u"\n";
    };
    auto line = [&](const std::vector<std::u16string>& texts) {
      std::u16string out = u"\u2502";
      for (size_t i = 0; i < order.size(); ++i) {
        // The padding must use the same measure as the widths, or the unsigned subtraction could
        // wrap. In a column whose widest text takes 4, the width is 6, so "ab" gets one space
        // before it and 6 - 1 - 2 = 3 after it.
        const std::u16string& text = texts[order[i]];
        out += u" " + text +
               std::u16string(widths[i] - 1 - columnsOf(text), u' ') +
               u"\u2502";
      }
      return out + u"\n";
    };
    std::u16string out = rule(u"\u250c", u"\u252c", u"\u2510");
    out += line(_headers);
    out += rule(u"\u251c", u"\u253c", u"\u2524");
    for (auto& texts : cells) out += line(texts);
    out += rule(u"\u2514", u"\u2534", u"\u2518");
    // Drops the newline of the bottom border, since writeLine ends the output with one.
    out.pop_back();
    return out;
  }

 private:
  std::vector<std::u16string> _headers;
  std::vector<std::vector<std::pair<size_t, std::u16string>>> _rows;
};

// Own enumerable keys as strings (indices included).
bool keysOf(v8::Local<v8::Context> context, v8::Local<v8::Object> object,
            std::vector<v8::Local<v8::String>>* out) {
  v8::Local<v8::Array> names;
  if (!object
           ->GetPropertyNames(context, v8::KeyCollectionMode::kOwnOnly,
                              static_cast<v8::PropertyFilter>(
                                  v8::ONLY_ENUMERABLE | v8::SKIP_SYMBOLS),
                              v8::IndexFilter::kIncludeIndices,
                              v8::KeyConversionMode::kConvertToString)
           .ToLocal(&names)) {
    return false;
  }
  for (uint32_t i = 0; i < names->Length(); ++i) {
    v8::Local<v8::Value> name;
    if (names->Get(context, i).ToLocal(&name) && name->IsString()) {
      out->push_back(name.As<v8::String>());
    }
  }
  return true;
}

// table(data, columns?): arrays, objects, maps and sets as a box-drawn
// table; anything else is logged.
void table(Task* task, const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::Value> data = info[0];
  // A proxy is logged like a primitive value, because walking its keys for a table would run its
  // handler.
  if (!data->IsObject() || data->IsProxy()) {
    writeFormatted(task, info, Stream::kOut, 0, u"");
    return;
  }
  std::vector<std::u16string> only;
  bool filtered = info[1]->IsArray();
  if (filtered) {
    v8::Local<v8::Array> columns = info[1].As<v8::Array>();
    // At most the first 1000 names are used. A name that cannot be read or converted to a string,
    // such as a symbol, ends the call without output.
    for (uint32_t i = 0; i < columns->Length() && i < 1000; ++i) {
      v8::Local<v8::Value> name;
      v8::Local<v8::String> text;
      if (!columns->Get(context, i).ToLocal(&name) ||
          !name->ToString(context).ToLocal(&text)) {
        return;
      }
      only.push_back(toUtf16(isolate, text));
    }
  }
  // An own property's cell: the view of its value, or the name of an
  // accessor (which is not called).
  auto propertyCell = [&](v8::Local<v8::Object> holder,
                          v8::Local<v8::String> key) {
    OwnProperty property = readOwnProperty(context, holder, key);
    if (!property.value.IsEmpty()) return cellOf(isolate, property.value);
    if (const char16_t* accessor = accessorText(property))
      return std::u16string(accessor);
    return cellOf(isolate, v8::Undefined(isolate));
  };
  // Fills the current row. An object spreads over one column per key, so the row [7, 8] puts 7
  // under "0" and 8 under "1"; a primitive or a proxy goes into the Values column as a single
  // cell.
  auto addValueRow = [&](Table* table, v8::Local<v8::Value> value) {
    if (value->IsObject() && !value->IsProxy()) {
      v8::Local<v8::Object> object = value.As<v8::Object>();
      if (filtered) {
        for (const std::u16string& name : only) table->column(name);
      }
      std::vector<v8::Local<v8::String>> keys;
      keysOf(context, object, &keys);
      for (v8::Local<v8::String> key : keys) {
        std::u16string name = toUtf16(isolate, key);
        if (filtered && std::find(only.begin(), only.end(), name) == only.end())
          continue;
        table->set(table->column(name), propertyCell(object, key));
      }
    } else {
      table->set(table->column(u"Values"), cellOf(isolate, value));
    }
  };
  auto indexText = [&](size_t i) {
    std::string text = std::to_string(i);
    return std::u16string(text.begin(), text.end());
  };

  std::u16string output;
  // Entries of maps and sets are shown whole, one cell per key or value, and the columns argument
  // has no effect on them.
  if (data->IsMap() || data->IsSet()) {
    bool map = data->IsMap();
    v8::Local<v8::Array> items =
        map ? data.As<v8::Map>()->AsArray() : data.As<v8::Set>()->AsArray();
    Table rows(u"(iteration index)");
    uint32_t step = map ? 2 : 1;
    // A map arrives as a flat array of key, value, key, value, so step is 2 and i / step is the
    // entry number: a map of two entries has length 4 and gives rows 0 and 1. For a set step is 1,
    // and both reads fetch the same element.
    for (uint32_t i = 0; i + step - 1 < items->Length(); i += step) {
      v8::Local<v8::Value> key;
      v8::Local<v8::Value> value;
      if (!items->Get(context, i).ToLocal(&key) ||
          !items->Get(context, i + step - 1).ToLocal(&value)) {
        return;
      }
      rows.addRow(indexText(i / step));
      if (map) rows.set(rows.column(u"Key"), cellOf(isolate, key));
      rows.set(rows.column(u"Values"), cellOf(isolate, value));
    }
    output = rows.render();
  } else {
    v8::Local<v8::Object> object = data.As<v8::Object>();
    Table rows(u"(index)");
    // Registering the names before any row fixes their order and keeps a column no row fills: with
    // data [{a: 1}] and columns ["b", "a"], b comes first and is blank.
    if (filtered) {
      for (const std::u16string& name : only) rows.column(name);
    }
    std::vector<v8::Local<v8::String>> keys;
    keysOf(context, object, &keys);
    for (v8::Local<v8::String> key : keys) {
      rows.addRow(toUtf16(isolate, key));
      OwnProperty property = readOwnProperty(context, object, key);
      // An accessor on the data object itself is named in the Values column and not called, so
      // drawing the table does not run the getter.
      if (property.value.IsEmpty() && (property.getter || property.setter)) {
        rows.set(rows.column(u"Values"), propertyCell(object, key));
      } else {
        addValueRow(&rows, property.value.IsEmpty()
                               ? v8::Undefined(isolate).As<v8::Value>()
                               : property.value);
      }
    }
    output = rows.render();
  }
  writeLine(task, Stream::kOut, output);
}

}  // namespace

// Prints one value from native code. A string is written as it is, without quotes and without
// treating % as a directive; other values get the default inspected view.
void logValue(Task* task, v8::Local<v8::Value> value) {
  v8::Isolate* isolate = task->isolate();
  std::u16string text;
  if (value->IsString()) {
    text = toUtf16(isolate, value.As<v8::String>());
  } else {
    inspectValue(isolate, value, InspectOptions(), &text);
  }
  writeLine(task, Stream::kOut, text);
}

void installConsole(v8::Local<v8::Context> context) {
  v8::Isolate* isolate = context->GetIsolate();
  v8::HandleScope handleScope(isolate);
  // New objects and functions belong to the context that is entered, so it is entered before the
  // console object is created.
  v8::Context::Scope contextScope(context);
  v8::Local<v8::Object> console = v8::Object::New(isolate);
  static const struct {
    const char* name;
    v8::FunctionCallback callback;
  } kMethods[] = {
      {"log", taskFunction<log>},
      {"info", taskFunction<log>},
      {"debug", taskFunction<log>},
      {"warn", taskFunction<error>},
      {"error", taskFunction<error>},
      {"trace", taskFunction<trace>},
      {"assert", taskFunction<assertion>},
      {"count", taskFunction<count>},
      {"countReset", taskFunction<countReset>},
      {"time", taskFunction<time>},
      {"timeLog", taskFunction<timeLog>},
      {"timeEnd", taskFunction<timeEnd>},
      {"dir", taskFunction<dir>},
      {"table", taskFunction<table>},
      {"group", taskFunction<group>},
      {"groupCollapsed", taskFunction<group>},
      {"groupEnd", taskFunction<groupEnd>},
  };
  for (const auto& method : kMethods) {
    v8::Local<v8::String> name = newKey(isolate, method.name);
    v8::Local<v8::Function> function;
    // Failure returns before the console is defined on the global object, so scripts never see one
    // with only some of its methods.
    if (!v8::Function::New(context, method.callback).ToLocal(&function)) return;
    function->SetName(name);
    setField(context, console, name, function);
  }
  // DontEnum keeps console out of a loop over the global object's keys, while scripts can still
  // replace or delete it.
  context->Global()
      ->DefineOwnProperty(context, newKey(isolate, "console"), console,
                          v8::DontEnum)
      .FromMaybe(false);
}
