// CommonJS modules as Node.js runs them (see Modules.h), and what the
// module parts share: the task's root, script folders and display names,
// and the errors of modules that cannot be found, read, compiled or run.
#include <limits.h>
#include <stdlib.h>
#include <uv.h>

#include <string>

#include "base/Errors.h"
#include "base/Strings.h"
#include "runtime/CallbackScope.h"
#include "runtime/Modules.h"
#include "runtime/SourceFiles.h"
#include "runtime/Task.h"

namespace {

// Entries of the script folder cache before it is emptied.
constexpr size_t kScriptDirectoryLimit = 1024;

std::string realOrSame(const std::string& path) {
  char buffer[PATH_MAX];
  if (realpath(path.c_str(), buffer) == nullptr) return path;
  return buffer;
}

// The text of a thrown value, for the message of the error around it.
std::string textOf(v8::Isolate* isolate, v8::Local<v8::Value> value) {
  std::string text;
  v8::TryCatch inner(isolate);
  if (value.IsEmpty() || !toUtf8(isolate, value, &text)) text = "(null)";
  return text;
}

// The module name and the requiring module's folder (info.Data()) of a
// module's require or require.resolve; false, with a TypeError thrown,
// when the name is not a string.
bool moduleArguments(const v8::FunctionCallbackInfo<v8::Value>& info,
                     const char* function, std::string* name,
                     std::string* directory) {
  v8::Isolate* isolate = info.GetIsolate();
  if (!info[0]->IsString() || !toUtf8(isolate, info[0], name) ||
      !toUtf8(isolate, info.Data(), directory)) {
    throwError(isolate,
               std::string(function) + ": the module name must be a string",
               ErrorKind::kTypeError);
    return false;
  }
  return true;
}

// True when the module was found; otherwise its error is thrown (or was).
bool found(Modules* modules, Modules::Required outcome, const std::string& name,
           const std::string& directory) {
  if (outcome == Modules::Required::kNotFound) {
    modules->notFound(name, directory);
  }
  return outcome == Modules::Required::kDone;
}

// require.resolve(name): the file require(name) would load.
void resolveFromModule(Task* task,
                       const v8::FunctionCallbackInfo<v8::Value>& info) {
  std::string name;
  std::string directory;
  if (!moduleArguments(info, "require.resolve()", &name, &directory)) return;
  Modules* modules = Modules::of(task);
  ResolvedModule resolved;
  if (!found(modules, modules->locate(name, directory, &resolved), name,
             directory)) {
    return;
  }
  v8::Local<v8::String> path;
  if (newUtf8String(info.GetIsolate(), resolved.path.data(),
                    resolved.path.size())
          .ToLocal(&path)) {
    info.GetReturnValue().Set(path);
  }
}

// A Node.js module's own require: info.Data() is the module's folder.
void requireFromModule(Task* task,
                       const v8::FunctionCallbackInfo<v8::Value>& info) {
  std::string name;
  std::string directory;
  if (!moduleArguments(info, "require()", &name, &directory)) return;
  Modules* modules = Modules::of(task);
  v8::Local<v8::Value> exports;
  if (found(modules, modules->require(name, directory, &exports), name,
            directory)) {
    info.GetReturnValue().Set(exports);
  }
}

}  // namespace

void throwCodedError(v8::Isolate* isolate, const std::string& text,
                     const char* code) {
  if (isolate->IsExecutionTerminating()) return;
  v8::Local<v8::Value> error = newError(isolate, text);
  setField(isolate->GetCurrentContext(), error.As<v8::Object>(),
           newKey(isolate, "code"), newUtf8String(isolate, code));
  isolate->ThrowException(error);
}

void throwModuleFailure(v8::Isolate* isolate, const char* verb,
                        ModuleFailure failure, const std::string& where,
                        v8::Local<v8::Value> cause, const std::string& reason) {
  if (isolate->IsExecutionTerminating()) return;
  std::string message = verb;
  switch (failure) {
    case ModuleFailure::kRead:
      message += ": Cannot read module " + where;
      if (!reason.empty()) message += ": " + reason;
      break;
    case ModuleFailure::kCompile:
      message +=
          ": Cannot compile module " + where + ": " + textOf(isolate, cause);
      break;
    case ModuleFailure::kRun:
      message += ": Module " + where + " threw: " + textOf(isolate, cause);
      break;
  }
  v8::Local<v8::Value> error = newError(isolate, message);
  // The module's own exception stays reachable, and reports show it.
  if (!cause.IsEmpty()) {
    setField(isolate->GetCurrentContext(), error.As<v8::Object>(),
             newKey(isolate, "cause"), cause);
  }
  isolate->ThrowException(error);
}

Modules::Modules(Task* task) : TaskPart(task) {
  char buffer[PATH_MAX];
  size_t size = sizeof(buffer);
  _currentDirectory =
      uv_cwd(buffer, &size) == 0 ? realOrSame(std::string(buffer, size)) : "/";
}

void Modules::installHooks(v8::Isolate* isolate) {
  isolate->SetHostImportModuleDynamicallyCallback(importDynamically);
  isolate->SetHostInitializeImportMetaObjectCallback(initializeImportMeta);
}

std::string Modules::root() {
  if (task()->trusted()) return std::string();
  if (_root.empty()) {
    std::string first = absolutePath(task()->name());
    _root = realOrSame(
        ModuleResolver::normalize(ModuleResolver::directoryOf(first)));
  }
  return _root;
}

std::string Modules::scriptDirectory(v8::Local<v8::Value> scriptName) {
  std::string name;
  if (scriptName.IsEmpty() || !scriptName->IsString() ||
      !toUtf8(task()->isolate(), scriptName, &name) || name.empty()) {
    return _currentDirectory;
  }
  auto found = _scriptDirectories.find(name);
  if (found != _scriptDirectories.end()) return found->second;
  std::string directory = realOrSame(ModuleResolver::normalize(
      ModuleResolver::directoryOf(absolutePath(name))));
  if (_scriptDirectories.size() >= kScriptDirectoryLimit) {
    _scriptDirectories.clear();
  }
  _scriptDirectories.emplace(name, directory);
  return directory;
}

std::string Modules::displayName(const std::string& path) const {
  if (path == _currentDirectory) return ".";
  if (_currentDirectory != "/" &&
      ModuleResolver::isInside(path, _currentDirectory)) {
    return path.substr(_currentDirectory.size() + 1);
  }
  return path;
}

std::string Modules::notFoundPlace(const std::string& name,
                                   const std::string& directory) const {
  if (ModuleResolver::isPathName(name)) {
    return " (" +
           displayName(ModuleResolver::normalize(
               name[0] == '/' ? name : directory + "/" + name)) +
           ")";
  }
  return " (no node_modules/" + name + " from " + displayName(directory) +
         " upwards)";
}

void Modules::notFound(const std::string& name, const std::string& directory) {
  throwCodedError(
      task()->isolate(),
      "require(): Cannot find module " + name + notFoundPlace(name, directory),
      "MODULE_NOT_FOUND");
}

void Modules::throwResolveFailure(const char* verb, const std::string& name,
                                  const std::string& from, ResolveStatus status,
                                  const std::string& detail) {
  v8::Isolate* isolate = task()->isolate();
  std::string prefix = std::string(verb) + ": ";
  std::string text;
  const char* code = "ERR_MODULE_NOT_FOUND";
  switch (status) {
    case ResolveStatus::kFound:
      return;
    case ResolveStatus::kBuiltin:
      text = "Node.js built-in module " + name + " is not available in isle";
      code = "MODULE_NOT_FOUND";
      break;
    case ResolveStatus::kOutsideRoot:
      text = "Module " + name + " is outside the task's folder";
      code = "ERR_ACCESS_DENIED";
      break;
    case ResolveStatus::kNotExported:
      text = "Module " + name + " is not exported by " + displayName(detail);
      code = "ERR_PACKAGE_PATH_NOT_EXPORTED";
      break;
    case ResolveStatus::kBadPackage:
      text = "Module " + name + ": invalid package " + displayName(detail);
      code = "ERR_INVALID_PACKAGE_CONFIG";
      break;
    case ResolveStatus::kNotFound:
      text = "Cannot find module " + name;
      break;
  }
  throwCodedError(isolate, prefix + text + from, code);
}

Modules::Required Modules::locate(const std::string& name,
                                  const std::string& directory,
                                  ResolvedModule* resolved) {
  std::string detail;
  ResolveStatus status = _resolver.resolve(
      name, directory, RequestKind::kRequire, root(), resolved, &detail);
  if (status == ResolveStatus::kNotFound) return Required::kNotFound;
  if (status != ResolveStatus::kFound) {
    throwResolveFailure("require()", name, "", status, detail);
    return Required::kThrown;
  }
  return Required::kDone;
}

Modules::Required Modules::require(const std::string& name,
                                   const std::string& directory,
                                   v8::Local<v8::Value>* exports) {
  ResolvedModule resolved;
  Required located = locate(name, directory, &resolved);
  if (located != Required::kDone) return located;
  if (resolved.format == ModuleFormat::kEsModule) {
    throwCodedError(task()->isolate(),
                    "require(): Module " + name + " (" +
                        displayName(resolved.path) +
                        ") is an ES module: load it with import()",
                    "ERR_REQUIRE_ESM");
    return Required::kThrown;
  }
  return loadCommonJs(name, resolved, "require()", exports) ? Required::kDone
                                                            : Required::kThrown;
}

bool Modules::loadCommonJs(const std::string& name,
                           const ResolvedModule& resolved, const char* verb,
                           v8::Local<v8::Value>* exports) {
  v8::Isolate* isolate = task()->isolate();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::String> exportsKey = newKey(isolate, "exports");
  auto cached = _commonJs.find(resolved.path);
  if (cached != _commonJs.end()) {
    return cached->second.Get(isolate)
        ->Get(context, exportsKey)
        .ToLocal(exports);
  }

  const std::string& path = resolved.path;
  std::string directory = ModuleResolver::directoryOf(path);
  std::string shown = displayName(path);
  std::string where = name + " (" + shown + ")";
  v8::Local<v8::String> filename;
  v8::Local<v8::String> dirname;
  v8::Local<v8::String> shownName;
  if (!newUtf8String(isolate, path.data(), path.size()).ToLocal(&filename) ||
      !newUtf8String(isolate, directory.data(), directory.size())
           .ToLocal(&dirname) ||
      !newUtf8String(isolate, shown.data(), shown.size()).ToLocal(&shownName)) {
    return false;
  }
  v8::Local<v8::Object> module = v8::Object::New(isolate);
  v8::Local<v8::Object> moduleExports = v8::Object::New(isolate);
  v8::Local<v8::String> loadedKey = newKey(isolate, "loaded");
  setField(context, module, newKey(isolate, "id"), filename);
  setField(context, module, newKey(isolate, "path"), dirname);
  setField(context, module, exportsKey, moduleExports);
  setField(context, module, newKey(isolate, "filename"), filename);
  setField(context, module, loadedKey, v8::False(isolate));
  // Cached before it runs, so a cycle gets the exports as far as they
  // are; a module that fails leaves the cache again.
  _commonJs[path].Reset(isolate, module);
  auto forget = [&]() {
    auto entry = _commonJs.find(path);
    if (entry != _commonJs.end() && entry->second == module) {
      _commonJs.erase(entry);
    }
  };

  int error = 0;
  v8::Local<v8::String> source;
  if (!readSourceFile(isolate, path.c_str(), &error).ToLocal(&source)) {
    forget();
    throwModuleFailure(isolate, verb, ModuleFailure::kRead, where,
                       v8::Local<v8::Value>(), errorReason(error));
    return false;
  }

  v8::Local<v8::Value> failure;
  bool compiled = false;
  {
    v8::TryCatch tryCatch(isolate);
    bool ran = false;
    if (resolved.format == ModuleFormat::kJson) {
      v8::Local<v8::Value> value;
      compiled = v8::JSON::Parse(context, source).ToLocal(&value);
      ran =
          compiled && module->Set(context, exportsKey, value).FromMaybe(false);
    } else {
      v8::Local<v8::String> parameters[] = {
          exportsKey, newKey(isolate, "require"), newKey(isolate, "module"),
          newKey(isolate, "__filename"), newKey(isolate, "__dirname")};
      v8::ScriptOrigin origin(isolate, shownName);
      v8::ScriptCompiler::Source code(source, origin);
      v8::Local<v8::Function> body;
      compiled =
          v8::ScriptCompiler::CompileFunction(context, &code, 5, parameters)
              .ToLocal(&body);
      v8::Local<v8::Function> require;
      v8::Local<v8::Function> resolve;
      if (compiled &&
          v8::Function::New(context, taskFunction<requireFromModule>, dirname)
              .ToLocal(&require) &&
          v8::Function::New(context, taskFunction<resolveFromModule>, dirname)
              .ToLocal(&resolve)) {
        setField(context, require, newKey(isolate, "resolve"), resolve);
        setField(context, module, newKey(isolate, "require"), require);
        v8::Local<v8::Value> arguments[] = {moduleExports, require, module,
                                            filename, dirname};
        ran = !body->Call(context, moduleExports, 5, arguments).IsEmpty();
      }
    }
    if (!ran) {
      if (!tryCatch.CanContinue()) {
        // Termination is no error of the module: it goes on unwrapped.
        forget();
        tryCatch.ReThrow();
        return false;
      }
      failure = tryCatch.Exception();
    }
  }
  if (!failure.IsEmpty() || !compiled) {
    forget();
    throwModuleFailure(isolate, verb,
                       compiled ? ModuleFailure::kRun : ModuleFailure::kCompile,
                       where, failure);
    return false;
  }
  module->Set(context, loadedKey, v8::True(isolate)).FromMaybe(false);
  return module->Get(context, exportsKey).ToLocal(exports);
}
