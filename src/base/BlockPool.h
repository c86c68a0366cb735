// BlockPool: blocks of memory that go back to a pool instead of the C
// library, so a steady flow of buffers of about one size (packets, socket
// reads and writes) neither maps fresh pages for each nor makes the heap
// grow and trim around them.
//
// A pool keeps at most Keep blocks, none larger than its largest kept size;
// what does not fit is freed. take() hands out a kept block when there is
// one, grown (realloc) when it is smaller than asked, else a new one. The
// caller owns a block from take() until it gives it back or frees it, and
// gives it back with the capacity take() reported. Pools are process-wide
// objects with no destructor, so a block given back during exit is still
// kept safely. One thread only.
#pragma once

#include <cstddef>
#include <cstdlib>

template <size_t Keep>
class BlockPool {
 public:
  explicit constexpr BlockPool(size_t largestKept) : _largestKept(largestKept) {}
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  // A block of at least size bytes, its real size in *capacity; null when
  // memory is short.
  void* take(size_t size, size_t* capacity) {
    if (size == 0) size = 1;
    if (_count == 0) {
      *capacity = size;
      return malloc(size);
    }
    Kept kept = _kept[--_count];
    if (kept.capacity < size) {
      void* grown = realloc(kept.block, size);
      if (grown == nullptr) {
        free(kept.block);
        return nullptr;
      }
      kept = {grown, size};
    }
    *capacity = kept.capacity;
    return kept.block;
  }

  void give(void* block, size_t capacity) {
    if (block == nullptr) return;
    if (capacity <= _largestKept && _count < Keep) {
      _kept[_count++] = {block, capacity};
      return;
    }
    free(block);
  }

 private:
  struct Kept {
    void* block;
    size_t capacity;
  };
  size_t _largestKept;
  size_t _count = 0;
  Kept _kept[Keep] = {};
};
