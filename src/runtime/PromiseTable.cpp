#include "runtime/PromiseTable.h"

#include <algorithm>

namespace {

constexpr size_t kLeastSlots = 64;

}  // namespace

PromiseTable::PromiseTable(promiseid_t firstId)
    : _slots(kLeastSlots), _mask(kLeastSlots - 1), _next(firstId) {}

promiseid_t PromiseTable::add(v8::Isolate* isolate,
                              v8::Local<v8::Promise::Resolver> resolver,
                              int32_t owner) {
  if ((_count + 1) * 2 > _slots.size()) resize(_slots.size() * 2);
  // At most half the slots are taken, so a free one is near.
  promiseid_t id;
  do {
    id = _next;
    // Unsigned arithmetic: the counter wraps around without overflow.
    _next = static_cast<promiseid_t>(static_cast<uint32_t>(_next) + 1);
  } while (id == -1 ||
           !_slots[static_cast<uint32_t>(id) & _mask].resolver.IsEmpty());
  Entry& entry = _slots[static_cast<uint32_t>(id) & _mask];
  entry.id = id;
  entry.owner = owner;
  entry.resolver.Reset(isolate, resolver);
  ++_count;
  return id;
}

void PromiseTable::erase(promiseid_t id) {
  Entry* entry = find(id);
  if (entry == nullptr) return;
  entry->resolver.Reset();
  entry->id = -1;
  entry->owner = kNoOwner;
  --_count;
  // Mostly empty after a burst: the room goes back, leaving enough that a
  // task going up and down around one size does not resize each time. A
  // look costs a pass over the slots, so it is made once per size/8 erases.
  if (_slots.size() > kLeastSlots && _count * 8 < _slots.size() &&
      ++_erasesSinceLook >= _slots.size() / 8) {
    _erasesSinceLook = 0;
    size_t size = _slots.size();
    while (size / 2 >= kLeastSlots && _count * 8 < size && fits(size / 2))
      size /= 2;
    if (size != _slots.size()) resize(size);
  }
}

bool PromiseTable::fits(size_t size) const {
  // Ids in different slots of this table may share one of a smaller table.
  std::vector<bool> taken(size);
  for (const Entry& entry : _slots) {
    if (entry.resolver.IsEmpty()) continue;
    size_t slot = static_cast<uint32_t>(entry.id) & (size - 1);
    if (taken[slot]) return false;
    taken[slot] = true;
  }
  return true;
}

std::vector<promiseid_t> PromiseTable::ownedBy(int32_t owner) const {
  std::vector<promiseid_t> ids;
  for (const Entry& entry : _slots) {
    if (!entry.resolver.IsEmpty() && entry.owner == owner)
      ids.push_back(entry.id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

void PromiseTable::clear() {
  std::vector<Entry>(kLeastSlots).swap(_slots);
  _mask = kLeastSlots - 1;
  _count = 0;
  _erasesSinceLook = 0;
}

void PromiseTable::resize(size_t size) {
  std::vector<Entry> old(size);
  old.swap(_slots);
  _mask = static_cast<uint32_t>(size - 1);
  _erasesSinceLook = 0;
  // Ids in different slots still are: a larger table tells them apart by
  // more bits, and a smaller one was checked to (fits).
  for (Entry& entry : old) {
    if (entry.resolver.IsEmpty()) continue;
    Entry& to = _slots[static_cast<uint32_t>(entry.id) & _mask];
    to.id = entry.id;
    to.owner = entry.owner;
    to.resolver = std::move(entry.resolver);
  }
}
