/*
 * Maps ids to records that keep exported functions alive, where a record's count is the sum of its
 * holders' counts. add() raises both numbers; release() and releaseAll() lower both and delete the
 * record at zero. The id stored on a function outlives its record, so it is trusted only after a
 * check against the table. The table owns its records through plain pointers, so every removal is
 * paired with a delete.
 */
#include "tasks/PeerExports.h"

#include "base/Strings.h"
#include "runtime/Statistics.h"

PeerExports::PeerExports(Task* task)
    : TaskPart(task), _isolate(task->isolate()) {
  v8::HandleScope scope(_isolate);
  _key.Set(_isolate, v8::Private::ForApi(_isolate, newKey(_isolate, "export")));
}

PeerExports::~PeerExports() {
  for (auto& entry : _exports) delete entry.second;
  _exports.clear();
  // Runs after the clear, so the statistic drops to zero.
  counted();
}

void PeerExports::counted() const {
  Statistics::set(Counter::kExports, static_cast<int64_t>(_exports.size()));
}

exportid_t PeerExports::add(v8::Local<v8::Function> function, int32_t peer) {
  v8::HandleScope handleScope(_isolate);
  v8::Local<v8::Context> context = _isolate->GetCurrentContext();
  v8::Local<v8::Private> key = _key.Get(_isolate);
  Record* record = nullptr;
  exportid_t id = 0;
  v8::Local<v8::Value> stored;
  if (function->GetPrivate(context, key).ToLocal(&stored) &&
      stored->IsInt32()) {
    auto entry = _exports.find(stored.As<v8::Int32>()->Value());
    // The id may have been given to another function since this one's
    // export was dropped.
    if (entry != _exports.end() &&
        entry->second->function.Get(_isolate) == function) {
      id = entry->first;
      record = entry->second;
    }
  }
  if (record == nullptr) {
    do {
      id = _nextId;
      // The step is unsigned so that it wraps round; the loop then skips ids still in use.
      _nextId = static_cast<exportid_t>(static_cast<uint32_t>(_nextId) + 1);
    } while (_exports.count(id) != 0);
    record = new Record;
    // This strong handle keeps the function from being collected until the record is deleted.
    record->function.Reset(_isolate, function);
    function->SetPrivate(context, key, v8::Integer::New(_isolate, id))
        .FromMaybe(false);
    _exports[id] = record;
    counted();
  }
  // Two encodings for peer 3 and one for peer 5 give count 3 and holders {3: 2, 5: 1};
  // releaseAll(3) then leaves count 1.
  ++record->count;
  ++record->holders[peer];
  return id;
}

bool PeerExports::release(int32_t peer, exportid_t id) {
  auto entry = _exports.find(id);
  if (entry == _exports.end()) return false;
  Record* record = entry->second;
  auto holder = record->holders.find(peer);
  if (holder == record->holders.end()) return false;
  // A spent holder must be erased, since heldBy() tests only whether the entry exists.
  if (--holder->second <= 0) record->holders.erase(holder);
  if (--record->count <= 0) {
    _exports.erase(entry);
    delete record;
    counted();
  }
  return true;
}

void PeerExports::releaseAll(int32_t peer) {
  for (auto entry = _exports.begin(); entry != _exports.end();) {
    Record* record = entry->second;
    auto holder = record->holders.find(peer);
    if (holder != record->holders.end()) {
      record->count -= holder->second;
      record->holders.erase(holder);
    }
    if (record->count <= 0) {
      // erase() returns the next entry, which keeps the walk valid.
      entry = _exports.erase(entry);
      delete record;
    } else {
      ++entry;
    }
  }
  counted();
}

v8::Local<v8::Function> PeerExports::heldBy(int32_t peer, exportid_t id) const {
  auto entry = _exports.find(id);
  // Only a neighbour that was handed the export may call it; ids are easy
  // to guess.
  if (entry == _exports.end() || entry->second->holders.count(peer) == 0) {
    return v8::Local<v8::Function>();
  }
  return entry->second->function.Get(_isolate);
}

int32_t PeerExports::references(exportid_t id, int32_t peer) const {
  auto entry = _exports.find(id);
  if (entry == _exports.end()) return 0;
  // Any negative peer asks for the total.
  if (peer < 0) return entry->second->count;
  auto holder = entry->second->holders.find(peer);
  return holder == entry->second->holders.end() ? 0 : holder->second;
}
