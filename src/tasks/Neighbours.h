// Neighbours: the registry of a task's neighbours: the parent (peer id 0)
// in a child, and the children it made, by peer id.
//
// A part of the task (Task::part), made on first use. It only lists them:
// each Neighbour is a ChildTask that ends on its own and leaves the list
// when it goes (forget).
#pragma once

#include <cstdint>
#include <map>

#include "runtime/Task.h"

class Neighbour;

class Neighbours : public TaskPart {
 public:
  explicit Neighbours(Task* task) : TaskPart(task) {}

  // The neighbour of a peer id (0 the parent), or null when there is none
  // or the parent has gone.
  Neighbour* find(int32_t id) const;
  Neighbour* parent() const { return _parent; }
  void setParent(Neighbour* parent) { _parent = parent; }
  // Gives a new child a free peer id and lists it.
  int32_t addChild(Neighbour* child);
  // The neighbour leaves the list (it has ended, or is going away).
  void forget(Neighbour* neighbour);

 private:
  Neighbour* _parent = nullptr;
  int32_t _nextChildId = 1;
  std::map<int32_t, Neighbour*> _children;
};
