#include "base/LargeBlocks.h"

#include <cstdlib>
#include <mutex>

namespace {

// At most kKept blocks of at most kLargestKept bytes, kKeptBytes in all,
// are kept: the engine frees buffers in batches, one collection at a time,
// and a batch of the usual size should mostly come back here.
constexpr size_t kKept = 32;
constexpr size_t kLargestKept = 8 * 1024 * 1024;
constexpr size_t kKeptBytes = 32 * 1024 * 1024;

struct Kept {
  void* block;
  size_t capacity;
};

std::mutex lock;
Kept kept[kKept];
size_t keptCount = 0;
size_t keptBytes = 0;

// The capacity a block for size bytes is given: rounded up to a multiple
// of 64 KiB, so that sizes which differ a little share blocks.
size_t capacityFor(size_t size) {
  return (size + LargeBlocks::kSmallest - 1) / LargeBlocks::kSmallest * LargeBlocks::kSmallest;
}

}  // namespace

void* LargeBlocks::take(size_t size) {
  if (size < kSmallest) return malloc(size > 0 ? size : 1);
  size_t capacity = capacityFor(size);
  if (capacity <= kLargestKept) {
    std::lock_guard<std::mutex> guard(lock);
    // The most recently given back first: its memory is likely still in
    // the processor's caches.
    for (size_t i = keptCount; i-- > 0;) {
      if (kept[i].capacity != capacity) continue;
      void* block = kept[i].block;
      keptBytes -= capacity;
      for (size_t j = i + 1; j < keptCount; ++j) kept[j - 1] = kept[j];
      --keptCount;
      return block;
    }
  }
  return malloc(capacity);
}

void LargeBlocks::give(void* block, size_t size) {
  if (block == nullptr) return;
  if (size >= kSmallest) {
    size_t capacity = capacityFor(size);
    if (capacity <= kLargestKept) {
      std::lock_guard<std::mutex> guard(lock);
      // The oldest go, so the cache follows the sizes in use now.
      while (keptCount > 0 && (keptCount == kKept || keptBytes + capacity > kKeptBytes)) {
        free(kept[0].block);
        keptBytes -= kept[0].capacity;
        for (size_t i = 1; i < keptCount; ++i) kept[i - 1] = kept[i];
        --keptCount;
      }
      kept[keptCount++] = {block, capacity};
      keptBytes += capacity;
      return;
    }
  }
  free(block);
}
