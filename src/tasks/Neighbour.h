// Neighbour: one neighbour process as the peers of a task see it.
//
// Its peer id (0 the parent, children from 1), the packet channel to it,
// whether it has gone, the calls through proxies of its exports that it has
// not yet acknowledged, the releases of its exports that the collector found
// (written together), and what one message from it may decode to. A
// ChildTask is the neighbour of either kind (a child, behind its script
// `Task` object; the parent, behind the `parent` global); the peers
// (Neighbours, PeerExports, PeerImports, PeerMessages) know only this part
// of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "runtime/TaskLimits.h"
#include "tasks/PacketChannel.h"
#include "tasks/TaskProtocol.h"

class ImportRecord;
class Task;

class Neighbour {
 public:
  explicit Neighbour(Task* task) : _owner(task) {}
  // Not copied: it holds its channel.
  virtual ~Neighbour() = default;

  // The task this neighbour is a neighbour of.
  Task* owner() const { return _owner; }
  int32_t id() const { return _id; }
  void setId(int32_t id) { _id = id; }
  bool isParent() const { return _id == 0; }
  PacketChannel& channel() { return _channel; }

  // Gone: nothing is sent and nothing more will arrive.
  bool gone() const { return _gone; }
  void markGone() { _gone = true; }

  const DecodeBudget& decodeBudget() const { return _decodeBudget; }
  void setDecodeBudget(const DecodeBudget& budget) { _decodeBudget = budget; }

  // Releases queued by the collector go first, so nothing overtakes them.
  int send(MessageType type, const void* data, size_t length) {
    if (!_queuedReleases.empty()) flushReleases();
    return _channel.send(type, data, length);
  }
  int send(MessageType type, PacketBuffer* payload) {
    if (!_queuedReleases.empty()) flushReleases();
    return _channel.send(type, payload);
  }
  // A release (kReleaseExport) or acknowledgement (kReleaseImport) of
  // export `id`.
  int sendRelease(MessageType type, exportid_t id) {
    return send(type, &id, sizeof(id));
  }
  // A release of one of this neighbour's exports, found by the collector;
  // many are written together after the collection (or before the next
  // packet to this neighbour) instead of one write each.
  void queueRelease(exportid_t id);
  void flushReleases();
  bool hasQueuedReleases() const { return !_queuedReleases.empty(); }

  // Proxies of this neighbour's exports with a call it has not yet
  // acknowledged, in the order of the calls (it acknowledges in order).
  // PeerImports keeps them.
  std::deque<ImportRecord*>& calledImports() { return _calledImports; }

  // The neighbour's pipe is closing: nothing queued will be written.
  void dropQueued() {
    _queuedReleases.clear();
    _calledImports.clear();
  }

  // Ends a broken neighbour's process at once (a parent is left instead:
  // it has no process here to end).
  virtual void killProcess() = 0;

 private:
  Task* _owner;
  PacketChannel _channel;
  int32_t _id = -1;
  bool _gone = false;
  std::deque<ImportRecord*> _calledImports;
  std::vector<exportid_t> _queuedReleases;
  DecodeBudget _decodeBudget;
};
