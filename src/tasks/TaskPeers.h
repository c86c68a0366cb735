// TaskPeers: what a task knows of its neighbours.
//
// The children it made (by peer id), the parent (peer id 0) in a child, the
// functions it exports to them and the proxies it imports from them, and
// the requests between them (TaskMessages.cpp, TaskExports.cpp). One per
// task, made on first use and owned by the task through its registry of
// natives: at task end it drops its engine handles. The ChildTasks are
// script-wrapped natives of their own and end on their own.
#pragma once

#include <v8.h>

#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

#include "base/Reusable.h"
#include "runtime/Task.h"
#include "tasks/ChildTask.h"

typedef int32_t exportid_t;

class TaskPeers;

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
  TaskPeers* _peers = nullptr;
  int32_t _pending = 0;
  size_t _index = 0;
  bool _released = false;
};

// "Encode, rethrow on failure, send" for the calls that carry script
// values to a neighbour. encode() appends a value; when it cannot be sent
// (a RangeError) the exception is thrown, nothing will be sent, and the
// caller returns. send() and request() send the packet and then throw the
// first exception a getter raised while encoding (the value went with
// undefined in that place).
class EncodedPacket {
 public:
  // The payload starts with `reserved` bytes the caller fills (a request's
  // promise id goes in its first 4).
  EncodedPacket(Task* task, ChildTask* peer, size_t reserved);

  char* data() { return _payload.data(); }
  bool encode(v8::Local<v8::Value> value);
  bool encodeList(const v8::Local<v8::Value>* values, size_t count);
  void send(MessageType type);
  v8::Local<v8::Promise> request(MessageType type);

 private:
  bool check(bool encoded);
  void rethrow();

  Task* _task;
  ChildTask* _peer;
  Borrowed<PacketBuffer> _borrowed;
  PacketBuffer& _payload;
  v8::Local<v8::Value> _exception;
};

class TaskPeers {
 public:
  TaskPeers(const TaskPeers&) = delete;
  TaskPeers& operator=(const TaskPeers&) = delete;

  // The peers of task, made on first use.
  static TaskPeers* of(Task* task) {
    if (task->_peers == nullptr) return make(task);
    return static_cast<TaskPeers*>(task->_peers);
  }

  Task* task() const { return _task; }

  // Child side: opens the pipe to the parent (descriptors 0, 3 and 4) and
  // makes the `parent` global's object.
  ChildTask* connectToParent();
  // The neighbour of a peer id (0 the parent), or null when there is none
  // or it has gone.
  ChildTask* findPeer(int32_t id) const;
  // Gives a new child a free peer id and lists it.
  int32_t addChild(ChildTask* child);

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
  // The report reads before + the peer's name + after.
  void breakPeer(ChildTask* peer, const char* before, const char* after);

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
  // The same for a proxy the collector took: queued, and written once the
  // collection is over.
  void queueReleaseExport(int32_t peer, exportid_t id);
  static void onCollectionEnd(v8::Isolate* isolate, v8::GCType type,
                              v8::GCCallbackFlags flags, void* peers);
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

  // Adds the globals of the tasks layer that every task has (release).
  static void install(v8::Isolate* isolate,
                      v8::Local<v8::ObjectTemplate> global);

  Task* _task;
  v8::Isolate* _isolate;
  // The hidden properties that hold a function's export id and mark a
  // proxy (release() recognises proxies by it). Kept per task: a process
  // may make isolates one after another at the same address.
  v8::Eternal<v8::Private> _exportKey;
  v8::Eternal<v8::Private> _importKey;
  ChildTask* _parent = nullptr;
  int32_t _nextChildId = 1;
  std::map<int32_t, ChildTask*> _children;
  std::unordered_map<exportid_t, ExportRecord*> _exports;
  // The receiver and arguments of the call being served, and the payloads
  // of an answer and of a request being sent.
  Reusable<std::vector<v8::Local<v8::Value>>> _callValues;
  Reusable<PacketBuffer> _answer;
  Reusable<PacketBuffer> _request;
  exportid_t _nextExportId = 0;
  std::vector<ImportRecord*> _imports;
  // Proxies in _imports released by script but not yet collected.
  size_t _releasedImports = 0;
  // Neighbours with releases queued by the collector.
  std::vector<int32_t> _releasingPeers;

 private:
  explicit TaskPeers(Task* task);
  ~TaskPeers();
  static TaskPeers* make(Task* task);
  // The export and import counts of the statistics follow the tables.
  void countTables() const;
  void clearTables();
  static void endOfTask(void* peers);
};
