// Modules: the CommonJS and ES modules of a task, beside the defined
// require of TaskModules.cpp (a neighbour of the first script, run in the
// global scope).
//
// CommonJS (CommonJs.cpp): a module found by Node.js's rules
// (ModuleResolver) runs as a function of (exports, require, module,
// __filename, __dirname); module.exports is what require gives. It is
// cached by its real path before it runs, so a cycle sees the exports as
// far as they are filled; one that fails leaves the cache and is tried
// anew by the next require.
//
// ES modules (EsModules.cpp): a graph is loaded before it is linked: each
// module's requests are resolved and compiled, a CommonJS module among
// them is run then and stands in the graph as a synthetic module (default:
// module.exports, and one export per own key), JSON the same way. Linking
// then only looks the records up, and evaluation runs the graph (its
// promise settles after top-level await). import() loads the same way in a
// microtask of its own; import.meta has url, filename and dirname. Records
// stay for the task's life, found again through the module's identity
// hash.
//
// Untrusted tasks resolve within the real folder of their first script.
// Names shown in reports and stacks are paths relative to the current
// folder when the file lies inside it, else absolute.
#pragma once

#include <v8.h>

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/ModuleResolver.h"
#include "runtime/Task.h"

class Modules : public TaskPart {
 public:
  explicit Modules(Task* task);
  ~Modules() override;

  static Modules* of(Task* task) { return task->part<Modules>(); }
  // Sets the engine's hooks for import() and import.meta on an isolate.
  static void installHooks(v8::Isolate* isolate);

  // What a require by Node.js's rules came to: the module's exports, an
  // exception thrown, or nothing found (nothing thrown: the caller may try
  // its own rule, then throws with notFound).
  enum class Required { kDone, kThrown, kNotFound };
  Required require(const std::string& name, const std::string& directory,
                   v8::Local<v8::Value>* exports);
  // The file require(name) from directory leads to (kDone), or the error
  // thrown, or nothing found.
  Required locate(const std::string& name, const std::string& directory,
                  ResolvedModule* resolved);
  // Throws the error of a require that found nothing.
  void notFound(const std::string& name, const std::string& directory);

  // The defined rule's modules by path: their exports objects
  // (TaskModules.cpp).
  std::map<std::string, v8::Global<v8::Object>>& neighbours() {
    return _neighbours;
  }

  // The real folder of the script the engine names scriptName (a path
  // relative to the current folder, or absolute); the current folder for
  // anything else.
  std::string scriptDirectory(v8::Local<v8::Value> scriptName);
  // The folder every resolution of an untrusted task stays in; empty for
  // a trusted task.
  std::string root();
  // A file's name as reports show it.
  std::string displayName(const std::string& path) const;

  // Runs the file at path (named as given) as the root of an ES module
  // graph. False when it could not be read, compiled or linked (the error
  // is thrown). Otherwise it has run as far as its first top-level await:
  // an exception of its evaluation is thrown, and else the task's
  // `exports` becomes the default export (the namespace when there is
  // none) once the evaluation settles; *completion is a promise of that.
  bool runMain(const std::string& path, v8::Local<v8::Promise>* completion);
  // Reports a failure of a main module's evaluation that comes after its
  // first await as an uncaught exception (for a caller that does not take
  // the promise).
  void reportLateFailure(v8::Local<v8::Promise> evaluation);

  // An ES module of the task's graphs.
  struct EsRecord {
    // The real path, and the name reports show.
    std::string path;
    std::string name;
    v8::Global<v8::Module> module;
    // Each request of the module's source and the record it leads to,
    // filled when the graph is loaded.
    std::vector<std::pair<std::string, EsRecord*>> requests;
    bool loaded = false;
    // A synthetic module's value (CommonJS exports, or JSON) and the names
    // it exports besides "default".
    v8::Global<v8::Value> value;
    std::vector<std::string> names;
  };

 private:
  bool loadCommonJs(const std::string& name, const ResolvedModule& resolved,
                    const char* verb, v8::Local<v8::Value>* exports);
  // " (PATH)" or " (no node_modules/NAME from DIR upwards)": where a name
  // that leads nowhere was looked for.
  std::string notFoundPlace(const std::string& name,
                            const std::string& directory) const;
  void throwResolveFailure(const char* verb, const std::string& name,
                           const std::string& from, ResolveStatus status,
                           const std::string& detail);

  EsRecord* recordOf(v8::Local<v8::Module> module) const;
  // The record of the ES module at path (compiled from source, or read
  // when source is empty), cached; null with the error thrown.
  EsRecord* compileModule(const std::string& path, const std::string& name,
                          v8::Local<v8::String> source = {});
  EsRecord* syntheticRecord(const std::string& key, const std::string& path,
                            v8::Local<v8::Value> value, bool named);
  // Files a new record under key and under its module's identity hash;
  // the record, now owned by the table.
  EsRecord* keepRecord(const std::string& key, std::unique_ptr<EsRecord> record,
                       v8::Local<v8::Module> module);
  // The record a request of the module named referrer, in directory,
  // leads to: compiled, or run and wrapped; null with the error thrown.
  EsRecord* importTarget(const std::string& specifier,
                         const std::string& directory,
                         const std::string& referrer);
  bool loadGraph(EsRecord* root);
  v8::MaybeLocal<v8::Promise> evaluate(EsRecord* record);

  static v8::MaybeLocal<v8::Module> resolveRequest(
      v8::Local<v8::Context> context, v8::Local<v8::String> specifier,
      v8::Local<v8::FixedArray> assertions, v8::Local<v8::Module> referrer);
  static v8::MaybeLocal<v8::Value> evaluateSynthetic(
      v8::Local<v8::Context> context, v8::Local<v8::Module> module);
  static v8::MaybeLocal<v8::Promise> importDynamically(
      v8::Local<v8::Context> context, v8::Local<v8::Data> options,
      v8::Local<v8::Value> resourceName, v8::Local<v8::String> specifier,
      v8::Local<v8::FixedArray> assertions);
  static void runImport(const v8::FunctionCallbackInfo<v8::Value>& info);
  static void initializeImportMeta(v8::Local<v8::Context> context,
                                   v8::Local<v8::Module> module,
                                   v8::Local<v8::Object> meta);

  ModuleResolver _resolver;
  // The real current folder, for display names.
  std::string _currentDirectory;
  // The untrusted root, found on first use.
  std::string _root;
  // Real folders of script names, as found.
  std::unordered_map<std::string, std::string> _scriptDirectories;
  std::map<std::string, v8::Global<v8::Object>> _neighbours;
  // CommonJS modules by real path: their `module` objects.
  std::map<std::string, v8::Global<v8::Object>> _commonJs;
  // ES module records by kind ('m' source, 'c' CommonJS, 'j' JSON) and
  // real path, and by the identity hash of their module.
  std::map<std::string, std::unique_ptr<EsRecord>> _esModules;
  std::unordered_multimap<int, EsRecord*> _byHash;
};

// What went wrong with a module, for its error's message.
enum class ModuleFailure { kRead, kCompile, kRun };

// Throws "VERB: Cannot read module WHERE: REASON", "VERB: Cannot compile
// module WHERE: CAUSE" or "VERB: Module WHERE threw: CAUSE", the module's
// own exception (if any) as the error's cause.
void throwModuleFailure(v8::Isolate* isolate, const char* verb,
                        ModuleFailure failure, const std::string& where,
                        v8::Local<v8::Value> cause,
                        const std::string& reason = std::string());

// Throws an Error with the text and a `code` property ("MODULE_NOT_FOUND").
void throwCodedError(v8::Isolate* isolate, const std::string& text,
                     const char* code);
