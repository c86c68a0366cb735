/*
 * Takes packet blocks from a pool and grows them with realloc. The head records each block's
 * capacity, so a block can be given back by its pointer alone once release() has parted it from
 * its buffer.
 */
#include "tasks/PacketBuffer.h"

#include <cstdlib>

#include "base/BlockPool.h"

namespace {

constexpr size_t kFirstCapacity = 256;

// The start of every outgoing block; the packet header follows it.
struct BlockHead {
  // Must stay first: PacketChannel::onWritten casts the finished request's address back to the
  // block's.
  uv_write_t request;
  size_t capacity;
};

BlockHead* headOf(char* block) { return reinterpret_cast<BlockHead*>(block); }

// Blocks whose write has finished, kept so that a steady flow of packets,
// large ones included, does not map fresh memory for each.
BlockPool<2> blockPool(sizeof(BlockHead) + kPacketHeaderSize + 4 * 1024 * 1024);

}  // namespace

const size_t PacketBlocks::kHeadSize = sizeof(BlockHead);
const size_t PacketBuffer::kFront = sizeof(BlockHead) + kPacketHeaderSize;

char* PacketBlocks::take(size_t capacity) {
  size_t size;
  char* block = static_cast<char*>(
      blockPool.take(PacketBuffer::kFront + capacity, &size));
  if (block == nullptr) abort();
  headOf(block)->capacity = size - PacketBuffer::kFront;
  return block;
}

void PacketBlocks::giveBack(char* block) {
  blockPool.give(block, PacketBuffer::kFront + headOf(block)->capacity);
}

uv_write_t* PacketBlocks::request(char* block) {
  return &headOf(block)->request;
}

PacketBuffer::PacketBuffer() {}

PacketBuffer::~PacketBuffer() {
  if (_block != nullptr) PacketBlocks::giveBack(_block);
}

void PacketBuffer::giveBackBlock() {
  if (_block != nullptr) PacketBlocks::giveBack(_block);
  _block = nullptr;
  _capacity = 0;
}

void PacketBuffer::grow(size_t capacity) {
  if (_block == nullptr) {
    _block = PacketBlocks::take(capacity < kFirstCapacity ? kFirstCapacity
                                                          : capacity);
    _capacity = headOf(_block)->capacity;
    return;
  }
  if (capacity <= _capacity) return;
  size_t grown = _capacity * 2;
  // From 256, a need for 300 gives 512, but a need for 1000 gives exactly 1000. The realloc may
  // move the block, so earlier data() pointers go stale.
  if (grown < capacity) grown = capacity;
  _block = static_cast<char*>(realloc(_block, kFront + grown));
  if (_block == nullptr) abort();
  headOf(_block)->capacity = grown;
  _capacity = grown;
}

void PacketBuffer::appendShared(std::shared_ptr<void> owner, const char* bytes,
                                size_t length) {
  if (length == 0) return;
  // Own bytes appended later follow the piece: after 10 own bytes it is placed at 10.
  _pieces.push_back(Piece{_size, std::move(owner), bytes, length});
  _pieceBytes += length;
}

void PacketBuffer::dropPieces(size_t from) {
  // Positions never decrease towards the back, so the scan can stop at the first piece before the
  // cut.
  while (!_pieces.empty() && _pieces.back().at >= from) {
    _pieceBytes -= _pieces.back().length;
    _pieces.pop_back();
  }
}

char* PacketBuffer::release() {
  // Even an empty payload needs a block, since the packet header is written into it.
  if (_block == nullptr) reserve(0);
  char* block = _block;
  _block = nullptr;
  _capacity = 0;
  _size = 0;
  return block;
}
