// PromiseTable: the pending promises of a task by id, so that libuv
// requests and packets carry a small integer instead of an engine handle.
//
// Open addressing on the id's low bits: an id's slot is id & (size - 1),
// and a new promise takes the next id whose slot is free, so a lookup is
// one slot and no entry is allocated on its own. The table is at most half
// full (it doubles before that) and shrinks again once mostly empty (to a
// size where the pending ids still fall in different slots). Ids
// go up by one per promise (skipping those whose slot is taken and -1,
// which stands for "no promise"), so an id comes back only after the
// counter has gone all the way round.
//
// Each entry may name an owner: the one party whose word may settle it (a
// neighbour's peer id for the answer to a call), or kNoOwner.
#pragma once

#include <v8.h>

#include <cstddef>
#include <cstdint>
#include <vector>

typedef int32_t promiseid_t;

class PromiseTable {
 public:
  static constexpr int32_t kNoOwner = INT32_MIN;

  struct Entry {
    promiseid_t id = -1;
    int32_t owner = kNoOwner;
    v8::Global<v8::Promise::Resolver> resolver;
  };

  // Ids start at firstId (tests start near the wrap-around).
  explicit PromiseTable(promiseid_t firstId = 0);
  PromiseTable(const PromiseTable&) = delete;
  PromiseTable& operator=(const PromiseTable&) = delete;

  promiseid_t add(v8::Isolate* isolate,
                  v8::Local<v8::Promise::Resolver> resolver, int32_t owner);
  // The pending entry of id, or null. Valid until the next add or erase.
  Entry* find(promiseid_t id) {
    Entry& entry = _slots[static_cast<uint32_t>(id) & _mask];
    return entry.id == id && !entry.resolver.IsEmpty() ? &entry : nullptr;
  }
  void erase(promiseid_t id);
  // The pending ids that owner may settle, in ascending order.
  std::vector<promiseid_t> ownedBy(int32_t owner) const;
  size_t size() const { return _count; }
  void clear();

 private:
  // Moves every entry into a table of `size` slots (a power of two).
  void resize(size_t size);
  // Whether the pending ids fall in different slots of a table that size.
  bool fits(size_t size) const;

  std::vector<Entry> _slots;
  uint32_t _mask;
  size_t _count = 0;
  size_t _erasesSinceLook = 0;
  promiseid_t _next = 0;
};
