// Script loading: files are read as byte strings (one character per byte,
// no UTF-8 decoding) and run in the task's current context. Modules resolve
// only in the directory of the task's first file (the current directory
// when its name has none) and are cached once they have run without error.
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/Errors.h"
#include "base/FileBytes.h"
#include "base/Strings.h"
#include "runtime/Program.h"
#include "runtime/ScriptExceptionScope.h"
#include "runtime/Task.h"

namespace {

// The file as a byte string, with no size limit of its own.
v8::MaybeLocal<v8::String> loadFile(v8::Isolate* isolate, const char* path) {
  return readByteString(isolate, path, SIZE_MAX);
}

}  // namespace

bool Task::runFile(const char* path) {
  v8::Isolate::Scope isolateScope(_isolate);
  v8::HandleScope handleScope(_isolate);
  v8::Local<v8::Context> context = this->context();
  v8::Context::Scope contextScope(context);

  v8::Local<v8::String> source;
  bool loaded = loadFile(_isolate, path).ToLocal(&source);
  if (!quietProgress) fprintf(stdout, "Running script %s\n", path);
  if (_name.empty()) {
    _name = path;
    _watchdog.named(_name);
  }
  if (!loaded) {
    throwError(_isolate, std::string("Failed to load file: ") + path);
    return false;
  }
  v8::ScriptOrigin origin(_isolate, newUtf8String(_isolate, path));
  v8::Local<v8::Script> script;
  if (!v8::Script::Compile(context, source, &origin).ToLocal(&script)) {
    fflush(stdout);
    fprintf(stderr, "Failed to compile: %s.\n", path);
    return false;
  }
  script->Run(context).IsEmpty();
  if (!quietProgress) fprintf(stdout, "Script %s completed\n", path);
  return true;
}

std::string Task::resolveModule(const std::string& name) {
  std::string result;
  // A first file named without a directory lives in the current one.
  size_t slash = _name.rfind('/');
  std::string base =
      slash == std::string::npos ? "./" : _name.substr(0, slash + 1);
  if (!quietProgress) {
    fprintf(stdout, "Looking in %s for %s\n", base.c_str(), name.c_str());
  }
  if (name.find("..") != std::string::npos ||
      name.find('/') != std::string::npos) {
    return result;
  }
  result = base + name;
  if (result.size() < 3 || result.compare(result.size() - 3, 3, ".js") != 0) {
    result += ".js";
  }
  return result;
}

void Task::require(Task* task,
                   const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();

  std::string name;
  bool named;
  {
    v8::TryCatch tryCatch(isolate);
    named = toUtf8(isolate, info[0], &name);
  }
  if (!named) {
    throwError(isolate, "require(): No module specified.");
    return;
  }
  std::string path = task->resolveModule(name);
  if (path.empty()) {
    throwError(isolate, "require(): Unable to resolve module: " + name);
    return;
  }
  auto cached = task->_modules.find(path);
  if (cached != task->_modules.end()) {
    info.GetReturnValue().Set(cached->second.Get(isolate));
    return;
  }
  // Cached before the file runs, so a module required again while it loads
  // (a cycle) yields the same, partly filled object. A module that fails
  // leaves the cache again, so the next require tries it anew.
  v8::Local<v8::Object> moduleExports = v8::Object::New(isolate);
  task->_modules[path].Reset(isolate, moduleExports);
  auto forget = [&]() {
    auto entry = task->_modules.find(path);
    if (entry != task->_modules.end() &&
        entry->second.Get(isolate) == moduleExports) {
      task->_modules.erase(entry);
    }
  };
  std::string where = name + " (" + path + ")";

  v8::Local<v8::String> source;
  bool loaded = loadFile(isolate, path.c_str()).ToLocal(&source);
  if (!quietProgress) fprintf(stdout, "Requiring script %s\n", path.c_str());
  if (!loaded) {
    forget();
    throwError(isolate, "require(): Cannot read module " + where);
    return;
  }

  v8::Local<v8::Value> saved;
  if (!task->_exportsValue.IsEmpty()) saved = task->_exportsValue.Get(isolate);
  task->_exportsValue.Reset(isolate, moduleExports);
  // What went wrong, if anything: the module's own exception and whether
  // it came from compiling or from running.
  v8::Local<v8::Value> failure;
  bool compiled = false;
  bool terminated = false;
  {
    v8::TryCatch tryCatch(isolate);
    v8::ScriptOrigin origin(isolate, newUtf8String(isolate, path.c_str()));
    v8::Local<v8::Script> script;
    compiled = v8::Script::Compile(context, source, &origin).ToLocal(&script);
    bool ran = compiled && !script->Run(context).IsEmpty();
    // Written after a run whether or not it threw, as for the main script.
    if (compiled && !quietProgress) {
      fprintf(stdout, "Script %s completed\n", path.c_str());
    }
    if (!ran) {
      if (tryCatch.CanContinue()) {
        failure = tryCatch.Exception();
      } else {
        // Termination is no error of the module: it goes on unwrapped.
        terminated = true;
        tryCatch.ReThrow();
      }
    }
  }
  if (saved.IsEmpty()) {
    task->_exportsValue.Reset();
  } else {
    task->_exportsValue.Reset(isolate, saved);
  }
  if (terminated) {
    forget();
    return;
  }
  if (failure.IsEmpty()) {
    info.GetReturnValue().Set(moduleExports);
    return;
  }
  forget();
  std::string text;
  {
    v8::TryCatch inner(isolate);
    if (!toUtf8(isolate, failure, &text)) text = "(null)";
  }
  std::string message =
      compiled ? "require(): Module " + where + " threw: " + text
               : "require(): Cannot compile module " + where + ": " + text;
  // The module's own exception stays reachable as the cause.
  v8::Local<v8::Value> error = newError(isolate, message);
  setField(context, error.As<v8::Object>(), newKey(isolate, "cause"), failure);
  isolate->ThrowException(error);
}
