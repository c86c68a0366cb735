// SharedBlock: one large block of received bytes with more than one owner:
// the channel while it delivers the packet that fills it, and array buffers
// the decoder made over parts of it instead of copying them. The count may
// drop on any thread (the engine frees array buffers on threads of its
// own); the last owner gives the memory back to LargeBlocks.
#pragma once

#include <atomic>
#include <cstddef>

class SharedBlock {
 public:
  // A block for size bytes, held once; null when memory is short.
  static SharedBlock* create(size_t size);

  char* data() { return reinterpret_cast<char*>(this + 1); }
  size_t size() const { return _size; }
  bool contains(const char* bytes, size_t length) {
    return bytes >= data() && length <= _size &&
           static_cast<size_t>(bytes - data()) <= _size - length;
  }

  void retain() { _refs.fetch_add(1, std::memory_order_relaxed); }
  void release();

 private:
  explicit SharedBlock(size_t size) : _size(size) {}
  ~SharedBlock() = default;

  std::atomic<int> _refs{1};
  size_t _size;
};
