// LargeBlocks: a process-wide BlockPool of a few large blocks for array
// buffer memory, so that buffers of about one size made one after another
// (bytes decoded from every message of a stream) reuse memory that is
// already mapped instead of faulting in fresh pages each time. Sizes are
// rounded up to classes of 64 KiB and a block is reused only for its own
// class. It takes a lock, so it may be used from any thread: the engine
// frees array buffers on threads of its own.
#pragma once

#include <cstddef>

namespace LargeBlocks {

// Blocks below this size are left to the C library.
constexpr size_t kSmallest = 64 * 1024;

// A block of at least size bytes from malloc or the cache, uninitialised;
// null when memory is short.
void* take(size_t size);
// Gives back a block of take(size) (size as asked then); kept or freed.
void give(void* block, size_t size);

}  // namespace LargeBlocks
