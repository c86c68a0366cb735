// PacketBuffer: the payload of one outgoing packet, built in place in the
// block that will be written: room for the write request and the packet
// header sits in front (PacketChannel.h has the header's layout).
//
// A PacketBuffer may also name large runs of bytes that live elsewhere
// (shared pieces): the channel writes them from where they are. Finished
// blocks of moderate size are kept for the next packets.
#pragma once

#include <uv.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

// Bytes of the packet header: type (4) and payload length (8).
constexpr size_t kPacketHeaderSize = 12;

// The blocks packets are written from: a head (the write request and the
// block's capacity), then the packet header, then the payload.
namespace PacketBlocks {
extern const size_t kHeadSize;
// A block with room for capacity bytes after its head (a kept one may have
// more); never null.
char* take(size_t capacity);
void giveBack(char* block);
// The write request that sits in the block's head.
uv_write_t* request(char* block);
}  // namespace PacketBlocks

// New bytes from resize() are not initialised.
class PacketBuffer {
 public:
  PacketBuffer();
  ~PacketBuffer();
  PacketBuffer(const PacketBuffer&) = delete;
  PacketBuffer& operator=(const PacketBuffer&) = delete;

  char* data() { return _block + kFront; }
  const char* data() const { return _block + kFront; }
  // The bytes in the block; with shared pieces, the payload is longer.
  size_t size() const { return _size; }
  size_t payloadSize() const { return _size + _pieceBytes; }
  // Shrinking also drops the shared pieces that stood at or after size.
  void resize(size_t size) {
    if (size < _size) dropPieces(size);
    reserve(size);
    _size = size;
  }
  // Inline: the encoder appends a few bytes at a time.
  void append(const void* bytes, size_t length) {
    reserve(_size + length);
    if (length != 0) memcpy(data() + _size, bytes, length);
    _size += length;
  }
  // Bytes that follow what the buffer holds now without being copied into
  // it; owner keeps them alive until the packet is sent.
  void appendShared(std::shared_ptr<void> owner, const char* bytes,
                    size_t length);
  // Keeps the block for the next payload unless it is large (a buffer
  // kept for reuse must not pin a big one).
  void clear() {
    _size = 0;
    dropPieces(0);
    if (_capacity > kKeptBlock) giveBackBlock();
  }

  // What precedes the payload: the block's head and the packet header.
  static const size_t kFront;
  static constexpr size_t kKeptBlock = 256 * 1024;

 private:
  friend class PacketChannel;
  struct Piece {
    size_t at;  // where in the payload's own bytes it goes
    std::shared_ptr<void> owner;
    const char* bytes;
    size_t length;
  };

  // Hands the block over; the buffer is empty (and blockless) afterwards.
  char* release();
  void reserve(size_t capacity) {
    if (_block == nullptr || capacity > _capacity) grow(capacity);
  }
  void grow(size_t capacity);
  void giveBackBlock();
  void dropPieces(size_t from);

  char* _block = nullptr;
  size_t _capacity = 0;
  size_t _size = 0;
  std::vector<Piece> _pieces;
  size_t _pieceBytes = 0;
};
