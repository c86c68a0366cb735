#include "base/LargeBlocks.h"

#include <cstdlib>
#include <mutex>

#include "base/BlockPool.h"

namespace {

// At most 32 blocks of at most 8 MiB, 32 MiB in all, are kept: the engine
// frees buffers in batches, one collection at a time, and a batch of the
// usual size should mostly come back here.
constexpr size_t kLargestKept = 8 * 1024 * 1024;
constexpr size_t kKeptBytes = 32 * 1024 * 1024;

std::mutex lock;
BlockPool<32> pool(kLargestKept, kKeptBytes);

// The capacity a block for size bytes is given: rounded up to a multiple
// of 64 KiB, so that sizes which differ a little share blocks.
size_t capacityFor(size_t size) {
  return (size + LargeBlocks::kSmallest - 1) / LargeBlocks::kSmallest *
         LargeBlocks::kSmallest;
}

}  // namespace

void* LargeBlocks::take(size_t size) {
  if (size < kSmallest) return malloc(size > 0 ? size : 1);
  size_t capacity = capacityFor(size);
  if (capacity <= kLargestKept) {
    std::lock_guard<std::mutex> guard(lock);
    // The most recently given back first: its memory is likely still in
    // the processor's caches.
    if (void* block = pool.takeExact(capacity)) return block;
  }
  return malloc(capacity);
}

void LargeBlocks::give(void* block, size_t size) {
  if (block == nullptr) return;
  if (size < kSmallest) {
    free(block);
    return;
  }
  std::lock_guard<std::mutex> guard(lock);
  pool.give(block, capacityFor(size));
}
