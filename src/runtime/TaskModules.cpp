// Script loading: files are read as byte strings (one character per byte,
// no UTF-8 decoding) and run in the task's current context. Modules resolve
// only in the directory of the task's first file and are cached forever.
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/FileBytes.h"
#include "base/Strings.h"
#include "runtime/ScriptExceptionScope.h"
#include "runtime/Task.h"

namespace {

// The file as a byte string, with no size limit of its own.
v8::MaybeLocal<v8::String> loadFile(v8::Isolate* isolate, const char* path) {
  return readByteString(isolate, path, SIZE_MAX);
}

void throwError(v8::Isolate* isolate, const std::string& text) {
  v8::Local<v8::String> message;
  if (!newUtf8String(isolate, text.data(), text.size()).ToLocal(&message)) {
    message = v8::String::Empty(isolate);
  }
  isolate->ThrowException(v8::Exception::Error(message));
}

}  // namespace

void Task::runFile(const char* path) {
  v8::Isolate::Scope isolateScope(_isolate);
  v8::HandleScope handleScope(_isolate);
  v8::Local<v8::Context> context = this->context();
  v8::Context::Scope contextScope(context);

  v8::Local<v8::String> source;
  bool loaded = loadFile(_isolate, path).ToLocal(&source);
  fprintf(stdout, "Running script %s\n", path);
  if (_name.empty()) _name = path;
  if (!loaded) {
    throwError(_isolate, std::string("Failed to load file: ") + path);
    return;
  }
  v8::ScriptOrigin origin(_isolate, newUtf8String(_isolate, path));
  v8::Local<v8::Script> script;
  if (!v8::Script::Compile(context, source, &origin).ToLocal(&script)) {
    fflush(stdout);
    fprintf(stderr, "Failed to compile: %s.\n", path);
    return;
  }
  script->Run(context).IsEmpty();
  fprintf(stdout, "Script %s completed\n", path);
}

std::string Task::resolveModule(const std::string& name) {
  std::string result;
  size_t slash = _name.rfind('/');
  if (slash == std::string::npos) return result;
  std::string base = _name.substr(0, slash + 1);
  fprintf(stdout, "Looking in %s for %s\n", base.c_str(), name.c_str());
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

void Task::require(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  Task* task = Task::get(isolate);
  v8::HandleScope handleScope(isolate);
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
  // (a cycle) yields the same, partly filled object.
  v8::Local<v8::Object> moduleExports = v8::Object::New(isolate);
  task->_modules[path].Reset(isolate, moduleExports);

  v8::Local<v8::String> source;
  bool loaded = loadFile(isolate, path.c_str()).ToLocal(&source);
  fprintf(stdout, "Requiring script %s\n", path.c_str());
  if (!loaded) {
    fflush(stdout);
    fprintf(stderr, "Failed to load %s.\n", path.c_str());
    return;
  }

  v8::Local<v8::Value> saved;
  if (!task->_exportsValue.IsEmpty()) saved = task->_exportsValue.Get(isolate);
  task->_exportsValue.Reset(isolate, moduleExports);
  v8::ScriptOrigin origin(isolate, newUtf8String(isolate, path.c_str()));
  v8::Local<v8::Script> script;
  if (!v8::Script::Compile(context, source, &origin).ToLocal(&script)) {
    fflush(stdout);
    fprintf(stderr, "Failed to compile script.\n");
  } else {
    script->Run(context).IsEmpty();
    fprintf(stdout, "Script %s completed\n", path.c_str());
  }
  if (saved.IsEmpty()) {
    task->_exportsValue.Reset();
  } else {
    task->_exportsValue.Reset(isolate, saved);
  }
  info.GetReturnValue().Set(moduleExports);
}
