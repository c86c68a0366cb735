// Task: the script runtime of one process.
//
// One isolate, one current context, one event loop, and the tables through
// which the task talks to its neighbours (children, promises, exports,
// imports) and loads modules. Every native callback finds its Task through
// Task::get(isolate), which reads the isolate's data slot 0.
//
// The Task lives on the entry point's stack for the whole run. Engine handles
// it keeps are persistent; they are all released before the isolate is
// disposed (see the destructor).
#pragma once

#include <uv.h>
#include <v8.h>

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/TaskLimits.h"
#include "runtime/TaskWatchdog.h"

class ChildTask;
class PacketBuffer;
enum MessageType : int32_t;

typedef int32_t promiseid_t;
typedef int32_t exportid_t;

// A function of this task that neighbours may call. _count is the number of
// references the neighbours may still hold; _holders splits it by peer id,
// so a call is served only for a neighbour that holds the export and a
// neighbour that goes away gives back exactly what it held.
struct ExportRecord {
  v8::Global<v8::Function> _function;
  int32_t _count = 0;
  std::map<int32_t, int32_t> _holders;
};

// A local proxy for a neighbour's export. _index is its place in the
// task's _imports, so dropping it costs the same however many there are.
// A released proxy has given its reference back already (release()); it
// stays here until the collector takes its function, but calls through it
// fail and its collection sends nothing.
struct ImportRecord {
  v8::Global<v8::Function> _function;
  exportid_t _exportId = 0;
  int32_t _taskId = 0;
  class Task* _task = nullptr;
  int32_t _pending = 0;
  size_t _index = 0;
  bool _released = false;
};

// Array buffers are zero-filled unless the engine asks for raw memory.
// With a watchdog, their bytes count against the task's memory limit.
class NewArrayBufferAllocator : public v8::ArrayBuffer::Allocator {
 public:
  ~NewArrayBufferAllocator() override = default;
  void* Allocate(size_t length) override;
  void* AllocateUninitialized(size_t length) override;
  void Free(void* data, size_t length) override;

  TaskWatchdog* _watchdog = nullptr;
};

class Task {
 public:
  explicit Task(const TaskLimits& limits = TaskLimits());
  ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // The task that owns the isolate a callback runs in.
  static Task* get(v8::Isolate* isolate) {
    return static_cast<Task*>(isolate->GetData(0));
  }

  void activate();
  // Runs a script file; false when it could not be loaded or compiled (the
  // error is pending for the caller's scope).
  bool runFile(const char* path);
  void runLoop();

  // Child side: opens the pipe to the parent on fd (ChildTask.cpp).
  ChildTask* connectToParent(int fd);
  // The neighbour of a peer id (0 the parent), or null when there is none
  // or it has gone.
  ChildTask* findPeer(int32_t id) const;

  // Promise table.
  promiseid_t newPromise();
  v8::Local<v8::Promise> getPromise(promiseid_t id);
  void resolvePromise(promiseid_t id, v8::Local<v8::Value> value);
  void rejectPromise(promiseid_t id, v8::Local<v8::Value> value);

  v8::Local<v8::Object> statistics();

  v8::Isolate* isolate() const { return _isolate; }
  uv_loop_t* loop() const { return _loop; }
  v8::Local<v8::Context> context() const {
    return _context.Get(_isolate);
  }
  const std::string& name() const { return _name; }
  bool trusted() const { return _trusted; }
  void setTrusted(bool trusted) { _trusted = trusted; }

  // "Task[<address>:<name>]": the prefix shared by print lines and reports.
  void writePrefix(FILE* stream) const;

  // Module loading (TaskModules.cpp).
  std::string resolveModule(const std::string& name);
  static void require(const v8::FunctionCallbackInfo<v8::Value>& info);

  // Messages between tasks (TaskMessages.cpp).
  static void handleMessage(int32_t type, const char* data, size_t length,
                            void* userData);
  void sendPromiseMessage(ChildTask* peer, MessageType type, promiseid_t id,
                          v8::Local<v8::Value> value);
  void sendResolve(ChildTask* peer, promiseid_t id, v8::Local<v8::Value> value);
  void sendReject(ChildTask* peer, promiseid_t id, v8::Local<v8::Value> value);
  // Sends a request whose payload starts with 4 bytes left for the promise
  // id and returns the promise its answer settles.
  v8::Local<v8::Promise> sendRequest(ChildTask* peer, MessageType type,
                                     PacketBuffer* payload);
  // The neighbour has ended: rejects what waits on it and drops what it held.
  void peerGone(ChildTask* peer);
  // The neighbour sent what it must not (a message beyond its decode
  // budget, say `what`): it is ended and treated as gone (ChildTask.cpp).
  void breakPeer(ChildTask* peer, const char* what);

  // Exports and imports (TaskExports.cpp).
  exportid_t exportFunction(v8::Local<v8::Function> function, int32_t peer);
  // Gives back one reference `peer` holds; false when it holds none.
  bool releaseExport(int32_t peer, exportid_t id);
  v8::Local<v8::Function> makeImport(int32_t peer, exportid_t id);
  static void invokeImport(const v8::FunctionCallbackInfo<v8::Value>& info);
  void serveCall(ChildTask* peer, const char* data, size_t length);
  v8::Local<v8::Value> invokeExport(ChildTask* peer, exportid_t id,
                                    const char* data, size_t length);
  void sendReleaseExport(int32_t peer, exportid_t id);
  void releaseImport(ChildTask* peer, exportid_t id);
  void releasePeerReferences(int32_t peer);
  // The neighbour will acknowledge none of the calls it was sent.
  void dropCalledImports(ChildTask* peer);
  static void onImportCollected(const v8::WeakCallbackInfo<ImportRecord>& info);
  // Gives the reference of the proxy `value` back to its neighbour now;
  // false when value is no proxy of this task or was released already.
  bool releaseProxy(v8::Local<v8::Value> value);
  // The proxy record behind value, or null.
  ImportRecord* importOf(v8::Local<v8::Value> value);
  // True for the global object of any context this task has made.
  bool isGlobalObject(v8::Local<v8::Value> value) const;

  // Set by every failure report (uncaught exception, unhandled rejection):
  // the process then ends with status 1 once its loop is done.
  bool _failureReported = false;

  // Fields, in the order the runtime defines them.
  ChildTask* _parent = nullptr;
  int32_t _nextChildId = 1;
  std::map<int32_t, ChildTask*> _children;
  std::map<std::string, v8::Global<v8::Object>> _modules;
  bool _trusted = false;
  std::string _name;
  NewArrayBufferAllocator _allocator;
  v8::Isolate* _isolate = nullptr;
  std::map<promiseid_t, v8::Global<v8::Promise::Resolver>> _promises;
  promiseid_t _nextPromiseId = 0;
  uv_loop_t* _loop = nullptr;
  std::unordered_map<exportid_t, ExportRecord*> _exports;
  exportid_t _nextExportId = 0;
  v8::Global<v8::Context> _context;
  std::vector<ImportRecord*> _imports;
  // Proxies in _imports released by script but not yet collected.
  size_t _releasedImports = 0;
  v8::Global<v8::Value> _importsValue;
  v8::Global<v8::Value> _exportsValue;

  // Every context of the task shares this token, so values made before a
  // re-activation stay usable with those made after it.
  v8::Global<v8::Value> _securityToken;
  // Global objects of every context the task has made (weak), so a call
  // through an import proxy can tell a plain call from a method call.
  std::vector<v8::Global<v8::Object>> _globals;
  // Script-wrapped natives still alive, with the function that destroys
  // each when the task ends before the collector has reached it.
  std::map<void*, void (*)(void*)> _wrapped;
  uv_check_t _platformPump;
  // What a message from a neighbour may decode to, unless its ChildTask
  // sets otherwise.
  DecodeBudget _decodeBudget;
  TaskWatchdog _watchdog;
  // Every ChildTask this task made, also those whose process has ended;
  // owned, and freed when the task ends.
  std::vector<ChildTask*> _childTasks;

 private:
  void clearTables();
  void clearExports();
  void installImportAccessors(v8::Local<v8::ObjectTemplate> global);
};

// Process-wide counters reported by `statistics`.
extern int32_t sockets;
extern int32_t openSockets;
extern int32_t tlsContexts;
