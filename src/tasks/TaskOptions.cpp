/*
 * Turns the options object given for a task into a TaskOptions, and finds the folders the task is
 * rooted in. parseTaskOptions reads one property after another and stops at the first bad one; a
 * property that is undefined leaves its field alone, so whatever the caller put there beforehand
 * is the default. Fields are written along the way, so after a false return the options may be
 * partly filled and should not be used. addDefaultRoot is a separate way in that takes a root from
 * the main script's path; it and the `root` option share one folder check, and both append to the
 * same list.
 */
#include "tasks/TaskOptions.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "base/Errors.h"
#include "base/Strings.h"
#include "tasks/Sandbox.h"

namespace {

// A positive whole number option; false (with an exception) when given
// and not one. `least` is the smallest accepted.
bool readCount(v8::Local<v8::Context> context, v8::Local<v8::Object> object,
               const char* name, const char* what, double least,
               uint64_t* out) {
  v8::Isolate* isolate = context->GetIsolate();
  v8::Local<v8::Value> value;
  // Reading a property can run a script getter. When that throws, the exception is already
  // pending, so false is returned without throwing another.
  if (!object->Get(context, newKey(isolate, name)).ToLocal(&value))
    return false;
  if (value->IsUndefined()) return true;
  // Nothing is converted: the string "5" becomes -1 here and fails the range test like any other
  // bad value.
  double number = value->IsNumber() ? value.As<v8::Number>()->Value() : -1;
  // Written as a negation so that NaN, which fails every comparison, is refused. The upper bound
  // is 2^53 - 1, up to which a double holds each whole number exactly. The range is tested before
  // the cast because casting a negative or oversized double to uint64_t is undefined. A fraction
  // shows up in the round trip: 1.5 casts to 1, which differs.
  if (!(number >= least && number <= 9007199254740991.0) ||
      number != static_cast<double>(static_cast<uint64_t>(number))) {
    std::string text = std::string(name) + " must be " + what;
    throwError(isolate, text, ErrorKind::kRangeError);
    return false;
  }
  *out = static_cast<uint64_t>(number);
  return true;
}

// The real path of a folder, or false (with a RangeError) when it names
// none.
bool realFolder(v8::Isolate* isolate, const std::string& given,
                std::string* path) {
  char resolved[PATH_MAX];
  struct stat about;
  // The order matters: c_str() ends at the first NUL, so a path with one inside would be checked
  // as its shorter beginning, and `resolved` holds a usable path only once realpath has succeeded.
  if (given.empty() || given.find('\0') != std::string::npos ||
      realpath(given.c_str(), resolved) == nullptr ||
      stat(resolved, &about) != 0 || !S_ISDIR(about.st_mode)) {
    throwError(isolate, "root: " + given + " is not a folder",
               ErrorKind::kRangeError);
    return false;
  }
  *path = resolved;
  return true;
}

// The `root` option: a folder or a list of folders.
bool readRoots(v8::Local<v8::Context> context, v8::Local<v8::Object> object,
               std::vector<std::string>* roots) {
  v8::Isolate* isolate = context->GetIsolate();
  v8::Local<v8::Value> value;
  if (!object->Get(context, newKey(isolate, "root")).ToLocal(&value))
    return false;
  if (value->IsUndefined()) return true;
  std::vector<v8::Local<v8::Value>> given;
  if (value->IsString()) {
    // A single folder becomes a list of one, so the checks below serve both forms.
    given.push_back(value);
  } else if (value->IsArray() && value.As<v8::Array>()->Length() >= 1 &&
             value.As<v8::Array>()->Length() <=
                 static_cast<uint32_t>(Sandbox::kMostRoots)) {
    v8::Local<v8::Array> list = value.As<v8::Array>();
    for (uint32_t i = 0; i < list->Length(); ++i) {
      v8::Local<v8::Value> item;
      if (!list->Get(context, i).ToLocal(&item)) return false;
      given.push_back(item);
    }
  }
  // A value of the wrong kind, an empty array and one that is too long all leave `given` empty and
  // share the TypeError below. Types are checked before any folder is looked up, so ["/tmp", 5]
  // adds no root.
  bool strings = !given.empty();
  for (v8::Local<v8::Value> item : given) strings = strings && item->IsString();
  if (!strings) {
    throwError(isolate, "root must be a folder or a list of 1 to 16 folders",
               ErrorKind::kTypeError);
    return false;
  }
  // Roots are appended as they pass; if the second folder is bad, the first stays in the list.
  for (v8::Local<v8::Value> item : given) {
    std::string text;
    std::string path;
    if (!toUtf8(isolate, item, &text) || !realFolder(isolate, text, &path))
      return false;
    roots->push_back(path);
  }
  return true;
}

}  // namespace

bool addDefaultRoot(v8::Isolate* isolate, const std::string& mainScript,
                    TaskOptions* options) {
  // "a/b.js" gives "a" and "b.js" gives ".". For "/b.js" the slash is at 0 and substr would give
  // an empty string, which realFolder refuses, hence the case for "/".
  size_t slash = mainScript.rfind('/');
  std::string folder = slash == std::string::npos ? "."
                       : slash == 0               ? "/"
                                                  : mainScript.substr(0, slash);
  std::string path;
  if (!realFolder(isolate, folder, &path)) return false;
  options->roots.push_back(path);
  return true;
}

bool parseTaskOptions(v8::Local<v8::Context> context,
                      v8::Local<v8::Value> given, TaskOptions* options) {
  v8::Isolate* isolate = context->GetIsolate();
  // Only undefined means no options; null is not an object to the engine and gets the TypeError.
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
  // Truthy values such as 1 or "yes" are refused, not converted.
  if (exec->IsBoolean()) {
    options->exec = exec->IsTrue();
  } else if (!exec->IsUndefined()) {
    isolate->ThrowException(
        v8::Exception::TypeError(newKey(isolate, "exec must be a boolean")));
    return false;
  }
  v8::Local<v8::Value> sandbox;
  if (!object->Get(context, newKey(isolate, "sandbox")).ToLocal(&sandbox))
    return false;
  if (sandbox->IsBoolean()) {
    options->sandbox = sandbox->IsTrue();
  } else if (!sandbox->IsUndefined()) {
    throwError(isolate, "sandbox must be a boolean", ErrorKind::kTypeError);
    return false;
  }
  if (!readRoots(context, object, &options->roots)) return false;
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
  // Starting from the present limits keeps them when an option is undefined. The 64-bit copies let
  // an oversized number arrive whole.
  uint64_t lineBytes = options->outputLimits.lineBytes;
  uint64_t linesPerSecond = options->outputLimits.linesPerSecond;
  if (!readCount(context, object, "outputLineLimit",
                 "a whole number of bytes from 1 to 1048576", 1, &lineBytes) ||
      !readCount(context, object, "outputRate",
                 "a whole number of lines per second from 1 to 1000000", 1,
                 &linesPerSecond)) {
    return false;
  }
  // readCount checks only the lower bound. The upper one must come before the narrowing below,
  // where 4294967297 would turn into 1.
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
    // Fractions are allowed here, so 0.5 passes; NaN and the -1 of a non-number both fail.
    if (!(fraction > 0 && fraction <= 1024)) {
      throwError(isolate,
                 "cpuShare must be a number above 0 (a share of one CPU, at "
                 "most 1024)",
                 ErrorKind::kRangeError);
      return false;
    }
    options->cpuShare = fraction;
  }
  // The bound follows kSampleMs but the 200 in the text is fixed, so the two must be changed
  // together.
  if (!readCount(context, object, "cpuWindow",
                 "a whole number of milliseconds, at least 200",
                 2 * CpuShare::kSampleMs, &options->cpuWindow)) {
    return false;
  }
  v8::Local<v8::Value> decode;
  if (!object->Get(context, newKey(isolate, "decodeLimits")).ToLocal(&decode)) {
    return false;
  }
  // This ends the parse with success, so a new option has to be read above this line.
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
