#include "tasks/Neighbour.h"

namespace {

// Releases queued for one neighbour before they are written anyway.
constexpr size_t kQueuedReleasesFlushed = 4096;

}  // namespace

void Neighbour::queueRelease(exportid_t id) {
  _queuedReleases.push_back(id);
  if (_queuedReleases.size() >= kQueuedReleasesFlushed) flushReleases();
}

void Neighbour::flushReleases() {
  std::vector<exportid_t> releases;
  releases.swap(_queuedReleases);
  _channel.beginBatch();
  for (exportid_t id : releases) {
    _channel.send(kReleaseExport, &id, sizeof(id));
  }
  _channel.endBatch();
}
