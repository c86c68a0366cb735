// PeerExports: the functions of this task that neighbours may call.
//
// A function that is encoded for a neighbour becomes an export: an id kept
// in a hidden `export` property of the function, with one reference
// counted per encoding, by neighbour, so a call is served only for a
// neighbour that holds the export and a neighbour that goes away gives back
// exactly what it held. The export goes when its last reference has.
// Exports are found by id, so each call and release costs the same however
// many there are. A part of the task (Task::part), made on first use.
#pragma once

#include <v8.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_map>

#include "runtime/Task.h"
#include "tasks/ValueFormat.h"

class PeerExports : public TaskPart {
 public:
  explicit PeerExports(Task* task);
  ~PeerExports() override;

  // The id of function, exported to `peer` (one more reference it holds).
  exportid_t add(v8::Local<v8::Function> function, int32_t peer);
  // Gives back one reference `peer` holds; false when it holds none.
  bool release(int32_t peer, exportid_t id);
  // Gives back every reference `peer` holds (it has gone).
  void releaseAll(int32_t peer);
  // The export `peer` may call by this id, or empty when it holds none.
  v8::Local<v8::Function> heldBy(int32_t peer, exportid_t id) const;

  size_t size() const { return _exports.size(); }
  // References `peer` holds to export id (all neighbours' for peer -1).
  int32_t references(exportid_t id, int32_t peer = -1) const;

 private:
  struct Record {
    v8::Global<v8::Function> function;
    int32_t count = 0;
    std::map<int32_t, int32_t> holders;
  };

  // The export count of the statistics follows the table.
  void counted() const;

  v8::Isolate* _isolate;
  // The hidden property that holds a function's export id. Kept per task:
  // a process may make isolates one after another at the same address.
  v8::Eternal<v8::Private> _key;
  std::unordered_map<exportid_t, Record*> _exports;
  exportid_t _nextId = 0;
};
