// Script loading and the global require. Sources are read as UTF-8
// (SourceFiles.h) and run in the task's current context; a file named
// *.mjs runs as an ES module (Modules.h).
//
// require(name) keeps its defined rule first: a name without "/" or ".."
// that names a neighbour NAME.js of the task's first script runs that file
// in the global scope, once, with the global `exports` standing for the
// module's exports meanwhile. Any other name, and a neighbour that is not
// there, goes by Node.js's rules from the calling script's folder
// (Modules.h); a neighbour name found nowhere fails as it always has.
#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "base/Errors.h"
#include "base/Strings.h"
#include "runtime/ModuleResolver.h"
#include "runtime/Modules.h"
#include "runtime/Program.h"
#include "runtime/ScriptExceptionScope.h"
#include "runtime/SourceFiles.h"
#include "runtime/Task.h"

namespace {

bool isModuleFile(const char* path) {
  size_t length = strlen(path);
  return length >= 4 && strcmp(path + length - 4, ".mjs") == 0;
}

// A name the defined rule may take: no folder, no "..", no NUL (which
// would cut the path short).
bool isNeighbourName(const std::string& name) {
  return name.find('/') == std::string::npos &&
         name.find("..") == std::string::npos &&
         name.find('\0') == std::string::npos;
}

bool isRegularFile(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// The defined rule: runs the neighbour at path in the global scope.
void requireNeighbour(Task* task,
                      const v8::FunctionCallbackInfo<v8::Value>& info,
                      const std::string& name, const std::string& path) {
  v8::Isolate* isolate = task->isolate();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  std::map<std::string, v8::Global<v8::Object>>& neighbours =
      Modules::of(task)->neighbours();
  auto cached = neighbours.find(path);
  if (cached != neighbours.end()) {
    info.GetReturnValue().Set(cached->second.Get(isolate));
    return;
  }
  std::string where = name + " (" + path + ")";
  // An untrusted task's neighbour may not be a link out of its folder.
  std::string root = Modules::of(task)->root();
  if (!root.empty()) {
    char real[PATH_MAX];
    if (realpath(path.c_str(), real) != nullptr &&
        !ModuleResolver::isInside(real, root)) {
      throwCodedError(
          isolate,
          "require(): Module " + where + " is outside the task's folder",
          "ERR_ACCESS_DENIED");
      return;
    }
  }
  // Cached before the file runs, so a module required again while it loads
  // (a cycle) yields the same, partly filled object. A module that fails
  // leaves the cache again, so the next require tries it anew.
  v8::Local<v8::Object> moduleExports = v8::Object::New(isolate);
  neighbours[path].Reset(isolate, moduleExports);
  auto forget = [&]() {
    auto entry = neighbours.find(path);
    if (entry != neighbours.end() &&
        entry->second.Get(isolate) == moduleExports) {
      neighbours.erase(entry);
    }
  };

  int error = 0;
  v8::Local<v8::String> source;
  bool loaded = readSourceFile(isolate, path.c_str(), &error).ToLocal(&source);
  if (!quietProgress) fprintf(stdout, "Requiring script %s\n", path.c_str());
  if (!loaded) {
    forget();
    throwModuleFailure(isolate, "require()", ModuleFailure::kRead, where,
                       v8::Local<v8::Value>());
    return;
  }

  // While the module runs, the global `exports` (the tasks layer's) is the
  // module's object; afterwards it is what it was.
  v8::Local<v8::Object> global = context->Global();
  v8::Local<v8::String> exportsKey = newKey(isolate, "exports");
  v8::Local<v8::Value> saved;
  {
    v8::TryCatch tryCatch(isolate);
    if (!global->Get(context, exportsKey).ToLocal(&saved)) {
      saved = v8::Undefined(isolate);
    }
    global->Set(context, exportsKey, moduleExports).IsNothing();
  }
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
  {
    v8::TryCatch tryCatch(isolate);
    global->Set(context, exportsKey, saved).IsNothing();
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
  throwModuleFailure(isolate, "require()",
                     compiled ? ModuleFailure::kRun : ModuleFailure::kCompile,
                     where, failure);
}

}  // namespace

void Task::announceScript(const char* path) {
  if (!quietProgress) fprintf(stdout, "Running script %s\n", path);
  if (_name.empty()) {
    _name = path;
    _watchdog.named(_name);
  }
}

bool Task::runFile(const char* path, v8::Local<v8::Promise>* completion) {
  v8::Isolate::Scope isolateScope(_isolate);
  v8::EscapableHandleScope handleScope(_isolate);
  v8::Local<v8::Context> context = this->context();
  v8::Context::Scope contextScope(context);

  if (isModuleFile(path)) {
    announceScript(path);
    v8::Local<v8::Promise> evaluation;
    bool ran = Modules::of(this)->runMain(path, &evaluation);
    if (ran && !quietProgress) fprintf(stdout, "Script %s completed\n", path);
    // The promise outlives this function's handle scope in the caller's.
    if (completion != nullptr && !evaluation.IsEmpty()) {
      *completion = handleScope.Escape(evaluation);
    } else if (!evaluation.IsEmpty()) {
      Modules::of(this)->reportLateFailure(evaluation);
    }
    return ran;
  }

  int error = 0;
  v8::Local<v8::String> source;
  bool loaded = readSourceFile(_isolate, path, &error).ToLocal(&source);
  announceScript(path);
  if (!loaded) {
    throwError(_isolate, std::string("Cannot read script ") + path + " (" +
                             absolutePath(path) + "): " + errorReason(error));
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
  if (!isNeighbourName(name)) return result;
  result = base + name;
  if (result.size() < 3 || result.compare(result.size() - 3, 3, ".js") != 0) {
    result += ".js";
  }
  return result;
}

void Task::require(Task* task,
                   const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();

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
  std::string neighbour;
  if (isNeighbourName(name)) {
    neighbour = task->resolveModule(name);
    if (isRegularFile(neighbour)) {
      requireNeighbour(task, info, name, neighbour);
      return;
    }
  }
  // Node.js's rules, from the folder of the script that called.
  v8::Local<v8::Value> caller;
  v8::Local<v8::StackTrace> trace = v8::StackTrace::CurrentStackTrace(
      isolate, 1, v8::StackTrace::kScriptName);
  if (trace->GetFrameCount() > 0) {
    caller = trace->GetFrame(isolate, 0)->GetScriptName();
  }
  Modules* modules = Modules::of(task);
  std::string directory = modules->scriptDirectory(caller);
  v8::Local<v8::Value> exports;
  switch (modules->require(name, directory, &exports)) {
    case Modules::Required::kDone:
      info.GetReturnValue().Set(exports);
      return;
    case Modules::Required::kThrown:
      return;
    case Modules::Required::kNotFound:
      break;
  }
  // A neighbour name found nowhere fails as the neighbour it names.
  if (!neighbour.empty()) {
    requireNeighbour(task, info, name, neighbour);
  } else {
    modules->notFound(name, directory);
  }
}
