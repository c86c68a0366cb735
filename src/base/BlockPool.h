// BlockPool: blocks of memory that go back to a pool instead of the C
// library, so a steady flow of buffers of about one size (packets, socket
// reads and writes, array buffer memory) neither maps fresh pages for each
// nor makes the heap grow and trim around them.
//
// A pool keeps at most Keep blocks, none larger than its largest kept size,
// and at most its byte budget in all; when a block given back does not fit
// in the count or the budget, the oldest kept ones go first, so the pool
// follows the sizes in use now. take() hands out the most recently kept
// block, grown (realloc) when it is smaller than asked, else a new one;
// takeExact() only a kept block of exactly the capacity asked. The caller
// owns a block from either until it gives it back or frees it, and gives it
// back with the capacity it was handed. Pools are process-wide objects with
// no destructor, so a block given back during exit is still kept safely.
// A pool has no lock: a pool used from several threads is guarded by its
// owner (see LargeBlocks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

template <size_t Keep>
class BlockPool {
 public:
  explicit constexpr BlockPool(size_t largestKept, size_t keptBytes = SIZE_MAX)
      : _largestKept(largestKept), _budget(keptBytes) {}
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
    Kept kept = remove(_count - 1);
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

  // A kept block of exactly capacity bytes, the most recently kept first;
  // null when there is none.
  void* takeExact(size_t capacity) {
    for (size_t i = _count; i-- > 0;) {
      if (_kept[i].capacity == capacity) return remove(i).block;
    }
    return nullptr;
  }

  void give(void* block, size_t capacity) {
    if (block == nullptr) return;
    if (capacity > _largestKept || capacity > _budget) {
      free(block);
      return;
    }
    while (_count > 0 && (_count == Keep || _bytes + capacity > _budget)) {
      free(remove(0).block);
    }
    _kept[_count++] = {block, capacity};
    _bytes += capacity;
  }

 private:
  struct Kept {
    void* block;
    size_t capacity;
  };

  Kept remove(size_t index) {
    Kept kept = _kept[index];
    for (size_t i = index + 1; i < _count; ++i) _kept[i - 1] = _kept[i];
    --_count;
    _bytes -= kept.capacity;
    return kept;
  }

  size_t _largestKept;
  size_t _budget;
  size_t _bytes = 0;
  size_t _count = 0;
  Kept _kept[Keep] = {};
};

// Blocks of one fixed size from a BlockPool: socket read blocks and
// decrypted TLS chunks, whose strings give their block back when the
// engine lets go of them.
template <size_t Keep>
class FixedBlocks {
 public:
  explicit constexpr FixedBlocks(size_t size) : _size(size), _pool(size) {}

  // Null when memory is short.
  char* take() {
    size_t capacity;
    return static_cast<char*>(_pool.take(_size, &capacity));
  }
  void give(char* block) { _pool.give(block, _size); }

 private:
  size_t _size;
  BlockPool<Keep> _pool;
};
