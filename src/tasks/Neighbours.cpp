/*
 * Maps peer ids to neighbours through plain pointers it never deletes, so a neighbour must be
 * forgotten before it is destroyed.
 */
#include "tasks/Neighbours.h"

#include "tasks/Neighbour.h"

Neighbour* Neighbours::find(int32_t id) const {
  if (id == 0)
    return _parent != nullptr && !_parent->gone() ? _parent : nullptr;
  auto child = _children.find(id);
  return child == _children.end() ? nullptr : child->second;
}

int32_t Neighbours::addChild(Neighbour* child) {
  int32_t id;
  do {
    id = _nextChildId;
    _nextChildId =
        static_cast<int32_t>(static_cast<uint32_t>(_nextChildId) + 1);
    // The unsigned sum wraps past INT32_MAX into the negatives; when -1 leads to 0, the parent's
    // id is skipped.
    if (_nextChildId == 0) _nextChildId = 1;
  } while (_children.count(id) != 0);
  _children[id] = child;
  child->setId(id);
  return id;
}

void Neighbours::forget(Neighbour* neighbour) {
  if (neighbour == _parent) _parent = nullptr;
  auto entry = _children.find(neighbour->id());
  if (entry != _children.end() && entry->second == neighbour) {
    _children.erase(entry);
  }
}
