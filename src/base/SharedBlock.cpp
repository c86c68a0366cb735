/*
 * Header and bytes share one LargeBlocks allocation, so release() must give back the same total
 * that create() took.
 */
#include "base/SharedBlock.h"

#include <new>

#include "base/LargeBlocks.h"

SharedBlock* SharedBlock::create(size_t size) {
  void* memory = LargeBlocks::take(sizeof(SharedBlock) + size);
  if (memory == nullptr) return nullptr;
  return new (memory) SharedBlock(size);
}

void SharedBlock::release() {
  if (_refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Read while the object still lives.
  size_t size = _size;
  this->~SharedBlock();
  LargeBlocks::give(this, sizeof(SharedBlock) + size);
}
