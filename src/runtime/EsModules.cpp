// ES modules: graphs loaded, linked and evaluated, import() and
// import.meta (see Modules.h for the design).
#include <limits.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/Errors.h"
#include "base/Strings.h"
#include "runtime/Modules.h"
#include "runtime/ScriptExceptionScope.h"
#include "runtime/SourceFiles.h"
#include "runtime/Task.h"

namespace {

// The file: URL of an absolute path, as import.meta.url gives it.
std::string fileUrl(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  // The characters of a path that stay as they are. '%', '?' and '#' are not among them:
  // unescaped, they would start an escape, a query or a fragment.
  static const char kPlain[] = "/-._~!$&'()*+,;=:@";
  std::string url = "file://";
  // Read as unsigned, so bytes from 0x80 up give valid indexes into kHex. Each byte of a
  // multi-byte character is escaped alone: C3 A9 becomes "%C3%A9".
  for (unsigned char c : path) {
    // The test for 0 is needed because strchr also finds the terminator of kPlain.
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 (c >= '0' && c <= '9') ||
                 (c != 0 && strchr(kPlain, c) != nullptr);
    if (plain) {
      url.push_back(static_cast<char>(c));
    } else {
      url.push_back('%');
      url.push_back(kHex[c >> 4]);
      url.push_back(kHex[c & 15]);
    }
  }
  return url;
}

// The task's global `exports` (the tasks layer's) becomes a module's
// default export, or its namespace when it has none.
void publishExports(Task* task, v8::Local<v8::Value> space) {
  v8::Isolate* isolate = task->isolate();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  if (!space->IsObject()) return;
  v8::Local<v8::String> key = newKey(isolate, "default");
  // Stays the namespace unless a default export is found below.
  v8::Local<v8::Value> value = space;
  // Catches what reading the namespace throws, such as for a binding not yet initialized. The
  // global `exports` is then left as it was.
  v8::TryCatch tryCatch(isolate);
  if (space.As<v8::Object>()->Has(context, key).FromMaybe(false) &&
      !space.As<v8::Object>()->Get(context, key).ToLocal(&value)) {
    return;
  }
  context->Global()
      ->Set(context, newKey(isolate, "exports"), value)
      .IsNothing();
}

// The reaction that publishes a namespace (data) once the module it
// belongs to has been evaluated.
void publishNamespace(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::HandleScope handleScope(info.GetIsolate());
  publishExports(Task::get(info.GetIsolate()), info.Data());
}

// Does nothing with the value; attaching it as a rejection handler is what makes the engine count
// a promise as handled.
void ignoreValue(const v8::FunctionCallbackInfo<v8::Value>&) {}

// Reports a failure of a main module's evaluation that came after its
// first top-level await, as an exception left uncaught.
void reportFailureAfterAwait(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::HandleScope handleScope(isolate);
  // The reaction's first argument is the value the evaluation was rejected with.
  reportFailedValue(isolate, ReportKind::kException, info[0]);
}

// The reactions of import(): data is [resolver, namespace].
void settleImport(const v8::FunctionCallbackInfo<v8::Value>& info,
                  bool fulfilled) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::HandleScope handleScope(isolate);
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  if (!info.Data()->IsArray()) return;
  v8::Local<v8::Array> data = info.Data().As<v8::Array>();
  v8::Local<v8::Value> resolver;
  v8::Local<v8::Value> space;
  if (!data->Get(context, 0).ToLocal(&resolver) ||
      !data->Get(context, 1).ToLocal(&space) || !resolver->IsPromise()) {
    return;
  }
  v8::Local<v8::Promise::Resolver> settle =
      resolver.As<v8::Promise::Resolver>();
  // Success hands over the stored namespace, since the evaluation's own promise does not carry it.
  // Failure passes on the reason just received.
  if (fulfilled) {
    settle->Resolve(context, space).FromMaybe(false);
  } else {
    settle->Reject(context, info[0]).FromMaybe(false);
  }
}

void importFulfilled(const v8::FunctionCallbackInfo<v8::Value>& info) {
  settleImport(info, true);
}

void importRejected(const v8::FunctionCallbackInfo<v8::Value>& info) {
  settleImport(info, false);
}

}  // namespace

Modules::~Modules() {
  // Cleared first because its entries are plain pointers to records that _esModules owns.
  _byHash.clear();
  _esModules.clear();
  _commonJs.clear();
  _neighbours.clear();
}

Modules::EsRecord* Modules::recordOf(v8::Local<v8::Module> module) const {
  // Identity hashes can coincide, so each record under the hash is compared by its module handle.
  // A module not recorded here gives null.
  auto range = _byHash.equal_range(module->GetIdentityHash());
  for (auto entry = range.first; entry != range.second; ++entry) {
    if (entry->second->module == module) return entry->second;
  }
  return nullptr;
}

// Compiles the file at path, or returns the record it already has. Nothing is linked or run here:
// loadGraph and evaluate do that. A null result leaves an exception pending.
Modules::EsRecord* Modules::compileModule(const std::string& path,
                                          const std::string& name,
                                          v8::Local<v8::String> source) {
  // The prefix keeps this key apart from the "j" and "c" keys importTarget makes for JSON and
  // CommonJS files, which share the map.
  std::string key = "m" + path;
  auto cached = _esModules.find(key);
  // On a hit the name and source passed in are ignored; the record keeps the name it was first
  // compiled under.
  if (cached != _esModules.end()) return cached->second.get();
  v8::Isolate* isolate = task()->isolate();
  int error = 0;
  // runMain passes the source it has read itself; importTarget leaves it empty, and the file is
  // read here.
  if (source.IsEmpty() &&
      !readSourceFile(isolate, path.c_str(), &error).ToLocal(&source)) {
    throwModuleFailure(isolate, "import", ModuleFailure::kRead,
                       name + " (" + displayName(path) + ")",
                       v8::Local<v8::Value>(), errorReason(error));
    return nullptr;
  }
  v8::Local<v8::String> shown;
  if (!newUtf8String(isolate, name.data(), name.size()).ToLocal(&shown)) {
    return nullptr;
  }
  // The last true marks the source as a module, which CompileModule requires.
  v8::ScriptOrigin origin(isolate, shown, 0, 0, false, -1,
                          v8::Local<v8::Value>(), false, false, true);
  v8::ScriptCompiler::Source code(source, origin);
  v8::Local<v8::Module> module;
  // A syntax error goes on as the engine threw it: it locates itself.
  if (!v8::ScriptCompiler::CompileModule(isolate, &code).ToLocal(&module)) {
    return nullptr;
  }
  // A record is made only once compiling has succeeded, so a file that failed is not cached and a
  // later import reads it again.
  std::unique_ptr<EsRecord> record(new EsRecord);
  record->path = path;
  record->name = name;
  record->module.Reset(isolate, module);
  return keepRecord(key, std::move(record), module);
}

// Puts a record into both maps: _esModules owns it, _byHash finds it from the engine's module
// handle. The key must be new, since emplace would otherwise drop the record and leave the
// returned pointer dangling; both callers look it up first.
Modules::EsRecord* Modules::keepRecord(const std::string& key,
                                       std::unique_ptr<EsRecord> record,
                                       v8::Local<v8::Module> module) {
  // Taken before the move empties the unique_ptr. The record itself does not move when the maps
  // grow, so the pointer stays good.
  EsRecord* kept = record.get();
  _esModules.emplace(key, std::move(record));
  _byHash.emplace(module->GetIdentityHash(), kept);
  return kept;
}

// Wraps a value that already exists as a module, so that import can link to it. "default" is the
// whole value; with named set, its own enumerable string keys become exports too.
Modules::EsRecord* Modules::syntheticRecord(const std::string& key,
                                            const std::string& path,
                                            v8::Local<v8::Value> value,
                                            bool named) {
  auto cached = _esModules.find(key);
  if (cached != _esModules.end()) return cached->second.get();
  v8::Isolate* isolate = task()->isolate();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  std::unique_ptr<EsRecord> record(new EsRecord);
  record->path = path;
  record->name = displayName(path);
  // It has no imports of its own, so loadGraph must not look for any.
  record->loaded = true;
  std::vector<v8::Local<v8::String>> exportNames;
  exportNames.push_back(newKey(isolate, "default"));
  // A CommonJS module's own keys as they are once it has run.
  v8::Local<v8::Array> keys;
  if (named && value->IsObject() &&
      value.As<v8::Object>()
          ->GetOwnPropertyNames(context, v8::ONLY_ENUMERABLE,
                                v8::KeyConversionMode::kConvertToString)
          .ToLocal(&keys)) {
    for (uint32_t i = 0; i < keys->Length(); ++i) {
      v8::Local<v8::Value> key;
      std::string text;
      // "default" is skipped because it already stands for the whole value and an export name may
      // be declared once only. Keys that cannot be read are passed over.
      if (!keys->Get(context, i).ToLocal(&key) || !key->IsString() ||
          !toUtf8(isolate, key, &text) || text == "default") {
        continue;
      }
      // Both lists must match: evaluateSynthetic later sets an export for each of these names, and
      // the engine refuses a name that was not declared.
      record->names.push_back(text);
      exportNames.push_back(key.As<v8::String>());
    }
  }
  v8::Local<v8::String> shown;
  if (!newUtf8String(isolate, record->name.data(), record->name.size())
           .ToLocal(&shown)) {
    return nullptr;
  }
  // Creating the module declares the names only; their values are set when the engine calls
  // evaluateSynthetic.
  v8::Local<v8::Module> module = v8::Module::CreateSyntheticModule(
      isolate, shown, exportNames, evaluateSynthetic);
  record->module.Reset(isolate, module);
  record->value.Reset(isolate, value);
  return keepRecord(key, std::move(record), module);
}

// Turns one specifier into a record, resolved from the importing file's directory. An ES module
// comes back compiled but not run, while a CommonJS module has already run. On null an exception
// has been thrown.
Modules::EsRecord* Modules::importTarget(const std::string& specifier,
                                         const std::string& directory,
                                         const std::string& referrer) {
  ResolvedModule resolved;
  std::string detail;
  ResolveStatus status = _resolver.resolve(
      specifier, directory, RequestKind::kImport, root(), &resolved, &detail);
  if (status != ResolveStatus::kFound) {
    std::string from;
    // Only a missing module gets the place that was searched; for other failures just the importer
    // is named, if there is one.
    if (status == ResolveStatus::kNotFound) {
      from = notFoundPlace(specifier, directory) +
             (referrer.empty() ? "" : " imported from " + referrer);
    } else if (!referrer.empty()) {
      from = " (imported from " + referrer + ")";
    }
    throwResolveFailure("import", specifier, from, status, detail);
    return nullptr;
  }
  switch (resolved.format) {
    case ModuleFormat::kEsModule:
      return compileModule(resolved.path, displayName(resolved.path));
    case ModuleFormat::kCommonJs:
    case ModuleFormat::kJson: {
      bool json = resolved.format == ModuleFormat::kJson;
      // For example, "/a/x.json" as JSON is kept under "j/a/x.json".
      std::string key = (json ? "j" : "c") + resolved.path;
      auto cached = _esModules.find(key);
      if (cached != _esModules.end()) return cached->second.get();
      // Run now, while the graph loads: its keys are the named exports.
      v8::Local<v8::Value> exports;
      if (!loadCommonJs(specifier, resolved, "import", &exports)) {
        return nullptr;
      }
      // JSON gets a default export only; a CommonJS module's keys are exported by name as well.
      return syntheticRecord(key, resolved.path, exports, !json);
    }
  }
  return nullptr;
}

// Gives root and what it imports, directly or not, their records. It must succeed before evaluate,
// because linking only looks up what was stored here. On false an exception is pending and the
// record at hand stays unloaded, so a later import can try again.
bool Modules::loadGraph(EsRecord* root) {
  v8::Isolate* isolate = task()->isolate();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  // A list of records still to load rather than recursion: a long chain
  // of imports must not run the native stack out.
  std::vector<EsRecord*> work{root};
  while (!work.empty()) {
    EsRecord* record = work.back();
    work.pop_back();
    // A record can be listed twice, as when two modules import it before its turn comes; the
    // second time it is skipped.
    if (record->loaded) continue;
    v8::Local<v8::Module> module = record->module.Get(isolate);
    v8::Local<v8::FixedArray> requests = module->GetModuleRequests();
    std::string directory = ModuleResolver::directoryOf(record->path);
    // An earlier attempt may have failed halfway and left some requests behind; they are collected
    // anew.
    record->requests.clear();
    for (int i = 0; i < requests->Length(); ++i) {
      v8::Local<v8::ModuleRequest> request =
          requests->Get(context, i).As<v8::ModuleRequest>();
      std::string specifier;
      if (!toUtf8(isolate, request->GetSpecifier(), &specifier)) return false;
      EsRecord* target = importTarget(specifier, directory, record->name);
      if (target == nullptr) return false;
      // Kept under the specifier as written, since that text is what resolveRequest is asked for.
      record->requests.emplace_back(specifier, target);
      // This also ends cycles: when a imports b and b imports a, a is already loaded by the time b
      // is examined. A module importing itself is listed once more and then skipped.
      if (!target->loaded) work.push_back(target);
    }
    record->loaded = true;
  }
  return true;
}

// Links, then runs. An empty result means that linking or starting failed, with an exception
// pending. An error thrown by the module's own code arrives as a rejected promise instead, so
// callers must check for both.
v8::MaybeLocal<v8::Promise> Modules::evaluate(EsRecord* record) {
  v8::Isolate* isolate = task()->isolate();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::Module> module = record->module.Get(isolate);
  if (!module->InstantiateModule(context, resolveRequest).FromMaybe(false)) {
    return v8::MaybeLocal<v8::Promise>();
  }
  v8::Local<v8::Value> result;
  if (!module->Evaluate(context).ToLocal(&result) || !result->IsPromise()) {
    return v8::MaybeLocal<v8::Promise>();
  }
  return result.As<v8::Promise>();
}

v8::MaybeLocal<v8::Module> Modules::resolveRequest(
    v8::Local<v8::Context> context, v8::Local<v8::String> specifier,
    v8::Local<v8::FixedArray> assertions, v8::Local<v8::Module> referrer) {
  v8::Isolate* isolate = context->GetIsolate();
  // The engine's callback carries no pointer of ours, so the Modules object is found through the
  // isolate's task.
  Modules* modules = Task::get(isolate)->findPart<Modules>();
  EsRecord* record = modules != nullptr ? modules->recordOf(referrer) : nullptr;
  std::string name;
  if (record != nullptr && toUtf8(isolate, specifier, &name)) {
    // Looked up in the referrer's own list, because the same specifier can mean different files in
    // different directories.
    for (const auto& request : record->requests) {
      if (request.first == name) return request.second->module.Get(isolate);
    }
  }
  // Every request was loaded before linking began.
  throwError(isolate, "import: " + name + " was not loaded");
  return v8::MaybeLocal<v8::Module>();
}

// Called by the engine when a synthetic module is evaluated; it fills the exports declared in
// syntheticRecord from the stored value.
v8::MaybeLocal<v8::Value> Modules::evaluateSynthetic(
    v8::Local<v8::Context> context, v8::Local<v8::Module> module) {
  v8::Isolate* isolate = context->GetIsolate();
  Modules* modules = Task::get(isolate)->findPart<Modules>();
  EsRecord* record = modules != nullptr ? modules->recordOf(module) : nullptr;
  if (record == nullptr) {
    throwError(isolate, "import: the module is gone");
    return v8::MaybeLocal<v8::Value>();
  }
  v8::Local<v8::Value> value = record->value.Get(isolate);
  if (!module
           ->SetSyntheticModuleExport(isolate, newKey(isolate, "default"),
                                      value)
           .FromMaybe(false)) {
    return v8::MaybeLocal<v8::Value>();
  }
  // The names date from when the record was made, but the values are read now: a key deleted in
  // between exports undefined. A getter that throws makes the evaluation fail. The cast is valid
  // because names are recorded for objects only.
  for (const std::string& name : record->names) {
    v8::Local<v8::String> key;
    v8::Local<v8::Value> field;
    if (!newUtf8String(isolate, name.data(), name.size()).ToLocal(&key) ||
        !value.As<v8::Object>()->Get(context, key).ToLocal(&field) ||
        !module->SetSyntheticModuleExport(isolate, key, field)
             .FromMaybe(false)) {
      return v8::MaybeLocal<v8::Value>();
    }
  }
  // The engine expects a promise from these steps; there is nothing to wait for, so it is already
  // resolved.
  v8::Local<v8::Promise::Resolver> done;
  if (!v8::Promise::Resolver::New(context).ToLocal(&done) ||
      !done->Resolve(context, v8::Undefined(isolate)).FromMaybe(false)) {
    return v8::MaybeLocal<v8::Value>();
  }
  return done->GetPromise();
}

// False means that the module could not be loaded or started. True has two forms: completion is
// set, or the module threw before any await, in which case the exception is pending and completion
// is left untouched.
bool Modules::runMain(const std::string& path,
                      v8::Local<v8::Promise>* completion) {
  v8::Isolate* isolate = task()->isolate();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  std::string absolute = ModuleResolver::normalize(absolutePath(path));
  int error = 0;
  v8::Local<v8::String> source;
  // Read here, not in compileModule, so that the error speaks of a script and shows the path as it
  // was given.
  if (!readSourceFile(isolate, absolute.c_str(), &error).ToLocal(&source)) {
    throwError(isolate, "Cannot read script " + path + " (" + absolute +
                            "): " + errorReason(error));
    return false;
  }
  char real[PATH_MAX];
  // Keyed by the path with symbolic links resolved, so a link and its target can share one record.
  // If realpath fails, the normalized path serves. The name stays the one given.
  EsRecord* record = compileModule(
      realpath(absolute.c_str(), real) != nullptr ? real : absolute, path,
      source);
  if (record == nullptr || !loadGraph(record)) return false;
  v8::Local<v8::Promise> evaluation;
  if (!evaluate(record).ToLocal(&evaluation)) return false;
  // The namespace may be asked for only once the module is linked, which evaluate has done.
  v8::Local<v8::Value> space =
      record->module.Get(isolate)->GetModuleNamespace();
  switch (evaluation->State()) {
    case v8::Promise::kRejected: {
      // Thrown before any await: thrown on, as a script's exception is,
      // and the promise counts as handled.
      v8::Local<v8::Function> ignore;
      if (v8::Function::New(context, ignoreValue).ToLocal(&ignore)) {
        // Attached before the throw, so that the same failure is not also reported as an unhandled
        // rejection.
        evaluation->Catch(context, ignore).IsEmpty();
      }
      isolate->ThrowException(evaluation->Result());
      return true;
    }
    case v8::Promise::kFulfilled:
      publishExports(task(), space);
      *completion = evaluation;
      return true;
    case v8::Promise::kPending:
      break;
  }
  // Still waiting at a top-level await. The promise handed out is the one behind publishNamespace,
  // so `exports` is set before it is fulfilled; a rejection passes through it unchanged.
  v8::Local<v8::Function> publish;
  v8::Local<v8::Promise> done;
  if (!v8::Function::New(context, publishNamespace, space).ToLocal(&publish) ||
      !evaluation->Then(context, publish).ToLocal(&done)) {
    return false;
  }
  *completion = done;
  return true;
}

void Modules::reportLateFailure(v8::Local<v8::Promise> evaluation) {
  // Only a promise still pending needs the reaction: an earlier failure was already thrown by
  // runMain.
  if (evaluation->State() != v8::Promise::kPending) return;
  v8::Local<v8::Context> context = task()->isolate()->GetCurrentContext();
  v8::Local<v8::Function> report;
  if (v8::Function::New(context, reportFailureAfterAwait).ToLocal(&report)) {
    evaluation->Catch(context, report).IsEmpty();
  }
}

// The engine's hook for import(). It returns a pending promise at once and queues runImport with
// what that needs; the promise is settled there or in the reactions it attaches.
v8::MaybeLocal<v8::Promise> Modules::importDynamically(
    v8::Local<v8::Context> context, v8::Local<v8::Data> options,
    v8::Local<v8::Value> resourceName, v8::Local<v8::String> specifier,
    v8::Local<v8::FixedArray> assertions) {
  v8::Isolate* isolate = context->GetIsolate();
  v8::Local<v8::Promise::Resolver> resolver;
  if (!v8::Promise::Resolver::New(context).ToLocal(&resolver)) {
    return v8::MaybeLocal<v8::Promise>();
  }
  // Loaded in a microtask: import() never runs a module's code before the
  // code that called it has finished its step.
  v8::Local<v8::Array> data = v8::Array::New(isolate, 3);
  // Without a resource name the slot holds undefined, which runImport takes as no referrer.
  v8::Local<v8::Value> name = resourceName.IsEmpty()
                                  ? v8::Undefined(isolate).As<v8::Value>()
                                  : resourceName;
  v8::Local<v8::Function> job;
  // The order is [resolver, specifier, referrer]; runImport reads the same indexes.
  if (!data->Set(context, 0, resolver).FromMaybe(false) ||
      !data->Set(context, 1, specifier).FromMaybe(false) ||
      !data->Set(context, 2, name).FromMaybe(false) ||
      !v8::Function::New(context, runImport, data).ToLocal(&job)) {
    return v8::MaybeLocal<v8::Promise>();
  }
  isolate->EnqueueMicrotask(job);
  return resolver->GetPromise();
}

void Modules::runImport(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::HandleScope handleScope(isolate);
  Task* task = Task::get(isolate);
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::Array> data = info.Data().As<v8::Array>();
  v8::Local<v8::Value> resolverValue;
  v8::Local<v8::Value> specifierValue;
  v8::Local<v8::Value> referrerName;
  if (!data->Get(context, 0).ToLocal(&resolverValue) ||
      !data->Get(context, 1).ToLocal(&specifierValue) ||
      !data->Get(context, 2).ToLocal(&referrerName)) {
    return;
  }
  v8::Local<v8::Promise::Resolver> resolver =
      resolverValue.As<v8::Promise::Resolver>();
  Modules* modules = Modules::of(task);
  v8::Local<v8::Promise> evaluation;
  v8::Local<v8::Value> space;
  v8::Local<v8::Value> failure;
  {
    // Failures in resolving, reading, compiling and linking are caught here, so that they reject
    // the import's promise instead of escaping from the microtask.
    v8::TryCatch tryCatch(isolate);
    std::string specifier;
    std::string referrer;
    if (referrerName->IsString()) toUtf8(isolate, referrerName, &referrer);
    EsRecord* record = nullptr;
    if (toUtf8(isolate, specifierValue, &specifier)) {
      record = modules->importTarget(
          specifier, modules->scriptDirectory(referrerName), referrer);
    }
    if (record != nullptr && modules->loadGraph(record) &&
        modules->evaluate(record).ToLocal(&evaluation)) {
      space = record->module.Get(isolate)->GetModuleNamespace();
    }
    // Empty means a failure before evaluation began. An error thrown by the module's own code
    // leaves a rejected promise here and reaches importRejected instead.
    if (evaluation.IsEmpty()) {
      // Execution is being terminated: that is no error a script may handle, so it is passed on
      // and the promise stays unsettled.
      if (!tryCatch.CanContinue()) {
        tryCatch.ReThrow();
        return;
      }
      failure = tryCatch.Exception();
      // The handle must not stay empty, because the test after this block takes an empty one for
      // success.
      if (failure.IsEmpty()) failure = v8::Undefined(isolate);
    }
  }
  if (!failure.IsEmpty()) {
    resolver->Reject(context, failure).FromMaybe(false);
    return;
  }
  // The pair settleImport unpacks: the promise to settle and the namespace to settle it with.
  v8::Local<v8::Array> reaction = v8::Array::New(isolate, 2);
  v8::Local<v8::Function> fulfilled;
  v8::Local<v8::Function> rejected;
  if (!reaction->Set(context, 0, resolver).FromMaybe(false) ||
      !reaction->Set(context, 1, space).FromMaybe(false) ||
      !v8::Function::New(context, importFulfilled, reaction)
           .ToLocal(&fulfilled) ||
      !v8::Function::New(context, importRejected, reaction)
           .ToLocal(&rejected)) {
    return;
  }
  // The import waits for the module's top-level awaits. Having a rejection handler also marks the
  // evaluation as handled, so its failure shows through import()'s own promise.
  evaluation->Then(context, fulfilled, rejected).IsEmpty();
}

// Called by the engine to fill a module's import.meta, with values taken from its record.
void Modules::initializeImportMeta(v8::Local<v8::Context> context,
                                   v8::Local<v8::Module> module,
                                   v8::Local<v8::Object> meta) {
  v8::Isolate* isolate = context->GetIsolate();
  Modules* modules = Task::get(isolate)->findPart<Modules>();
  EsRecord* record = modules != nullptr ? modules->recordOf(module) : nullptr;
  // With no record to describe the module, the object stays as the engine made it.
  if (record == nullptr) return;
  std::string url = fileUrl(record->path);
  std::string directory = ModuleResolver::directoryOf(record->path);
  auto field = [&](const char* key, const std::string& text) {
    v8::Local<v8::String> value;
    if (newUtf8String(isolate, text.data(), text.size()).ToLocal(&value)) {
      setField(context, meta, newKey(isolate, key), value);
    }
  };
  field("url", url);
  field("filename", record->path);
  field("dirname", directory);
}
