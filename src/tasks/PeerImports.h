// PeerImports: the proxies of neighbours' exports that this task holds.
//
// A neighbour's export decodes as an import proxy: a fresh function and
// ImportRecord each time, the record the proxy's own data (a call reads
// nothing else) and its place in the table, so a call, a release and a
// collection cost the same however many there are. The proxy is weak while
// no call through it waits for its acknowledgement (kReleaseImport) and
// strong otherwise; when the collector takes it, the release
// (kReleaseExport) gives the neighbour's reference back, queued and written
// once the collection is over. release(proxy) sends that release at once
// and leaves the proxy unusable: it stays here until the collector takes
// its function, but calls through it fail and its collection sends
// nothing. What a call of a proxy does is the caller of make()'s
// (PeerMessages). A part of the task (Task::part), made on first use.
#pragma once

#include <v8.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/Task.h"
#include "tasks/ValueFormat.h"

class Neighbour;
class PeerImports;

// One proxy of export `exportId()` of neighbour `peer()`.
class ImportRecord {
 public:
  exportid_t exportId() const { return _exportId; }
  int32_t peer() const { return _peer; }
  // Calls sent through it and not yet acknowledged.
  int32_t pending() const { return _pending; }
  // Given back by release(proxy): calls through it fail.
  bool released() const { return _released; }

 private:
  friend class PeerImports;
  v8::Global<v8::Function> _function;
  exportid_t _exportId = 0;
  int32_t _peer = 0;
  PeerImports* _imports = nullptr;
  int32_t _pending = 0;
  size_t _index = 0;
  bool _released = false;
};

class PeerImports : public TaskPart {
 public:
  explicit PeerImports(Task* task);
  ~PeerImports() override;

  // Adds the `release` global (every task has it).
  static void install(v8::Isolate* isolate,
                      v8::Local<v8::ObjectTemplate> global);

  // A fresh proxy of export `id` of neighbour `peer`; calling it runs
  // `call`, which finds the record through recordOf(info). Empty when the
  // script is out of stack.
  v8::Local<v8::Function> make(int32_t peer, exportid_t id,
                               v8::FunctionCallback call);
  static ImportRecord* recordOf(
      const v8::FunctionCallbackInfo<v8::Value>& info) {
    return static_cast<ImportRecord*>(info.Data().As<v8::External>()->Value());
  }
  // The record of the proxy `value`, or null when it is no proxy of this
  // task.
  ImportRecord* find(v8::Local<v8::Value> value);

  // A call through record went to peer: the proxy is kept until peer
  // acknowledges it.
  void called(Neighbour* peer, ImportRecord* record);
  // peer acknowledged its oldest call (of export id).
  void acknowledged(Neighbour* peer, exportid_t id);
  // peer will acknowledge none of the calls it was sent.
  void dropCalls(Neighbour* peer);
  // Gives the reference of the proxy `value` back to its neighbour now;
  // false when value is no proxy of this task or was released already.
  bool release(v8::Local<v8::Value> value);

  // Proxies not yet collected, released ones included.
  size_t size() const { return _imports.size(); }

 private:
  static void onCollected(const v8::WeakCallbackInfo<ImportRecord>& info);
  static void onCollectionEnd(v8::Isolate* isolate, v8::GCType type,
                              v8::GCCallbackFlags flags, void* imports);
  void watch(ImportRecord* record);
  // Releases found by the collector: queued, written after the collection.
  void queueRelease(int32_t peer, exportid_t id);
  // The import count of the statistics follows the table.
  void counted() const;

  v8::Isolate* _isolate;
  // The hidden property that marks a proxy (release() recognises proxies
  // by it). Kept per task: a process may make isolates one after another
  // at the same address.
  v8::Eternal<v8::Private> _key;
  std::vector<ImportRecord*> _imports;
  // Proxies in _imports released by script but not yet collected.
  size_t _released = 0;
  // Neighbours with releases queued by the collector.
  std::vector<int32_t> _releasingPeers;
};
