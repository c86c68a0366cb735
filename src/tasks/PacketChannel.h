// PacketChannel: typed, length-prefixed packets on one libuv pipe: a
// socket both ways, or two one-way system pipes (one to read, one to
// write). The one-way pair is what tasks use: a round trip through pipes
// costs the kernel about a third less than through a socket. Beside the
// pipes there may be a bulk socket: payloads of kBulkPayload bytes or more
// cross on it, since the kernel moves large runs through a socket at about
// twice the rate of a pipe.
//
// Wire format, the same in both directions, packets back to back:
//   offset 0   4 bytes  type    int32, little-endian
//   offset 4   8 bytes  length  uint64, little-endian, payload bytes
//   offset 12  length   payload
// No magic, version or checksum; the channel never looks at the type.
// With a bulk socket, a header whose length has its top bit set stands on
// the pipe for a packet whose payload (length without that bit) is the next
// on the bulk socket, which carries such payloads back to back and nothing
// else. The pipe is not read on until that payload is in, so packets are
// delivered in the order of their headers on the pipe, and the bulk socket
// is read only while a payload is expected.
//
// Sending: one heap block (PacketBuffer.h) holds the write request, the
// header and the payload; it belongs to the request until the write
// completes or is refused. A payload built in a PacketBuffer already sits
// in such a block and is sent without a copy; send() with a plain pointer
// copies into one. Shared pieces of a PacketBuffer are written from where
// they are, and whatever of the packet the pipe does not take at once is
// copied before send() returns, so the owner may change those bytes
// afterwards. While a
// packet is being delivered, small packets sent in reply are gathered and
// written together once its callback returns (fewer writes and wake-ups
// for the peer; the bytes and their order are the same). A process that
// exits in the middle writes what it gathered on its way out.
//
// Receiving: libuv reads straight into the spare end of _readBuffer; the
// bytes in [_readStart, _readEnd) are not yet consumed. Complete packets are
// handed to the callback in arrival order while the buffer holds them, with
// a pointer into the buffer that is valid only during the callback. Nothing
// is allocated per packet; the buffer grows to fit the largest packet. A
// packet of kBlockPayload bytes or more is read into a SharedBlock of its
// own instead, which deliveredBlock() names during its callback: the
// decoder may keep parts of it (holding the block) rather than copy them.
// A header announcing more than kMaxPayload bytes marks a broken stream:
// the channel closes.
//
// Fairness: one channel delivers at most kTurnPackets packets or
// kTurnBytes bytes of them per turn of the loop (a larger packet goes whole);
// past that it stops reading and goes on in the next turn, so a peer that
// floods cannot hold the loop. Back-pressure on requests and the watch for a
// peer that stalls are the channel's RequestGate (gate()).
#pragma once

#include <uv.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/SharedBlock.h"
#include "tasks/PacketBuffer.h"
#include "tasks/RequestGate.h"

typedef void (*PacketCallback)(int32_t type, const char* data, size_t length,
                               void* userData);
// Called once when the stream has ended or failed and the channel closed.
typedef void (*ChannelEndCallback)(void* userData);

class PacketChannel : private RequestGate::Channel {
 public:
  static constexpr size_t kHeaderSize = kPacketHeaderSize;
  // Largest payload accepted in either direction.
  static constexpr size_t kMaxPayload = (size_t(1) << 30) + 64;
  // Payloads this large are read into a block of their own.
  static constexpr size_t kBlockPayload = 256 * 1024;
  // Payloads this large go on the bulk socket when there is one.
  static constexpr size_t kBulkPayload = 256 * 1024;
  // Marks a header on the pipe whose payload is on the bulk socket.
  static constexpr uint64_t kBulkFlag = uint64_t(1) << 63;

  // The block holding the packet whose callback runs now, or null (for a
  // packet in the shared read buffer, or outside callbacks).
  static SharedBlock* deliveredBlock() { return _deliveredBlock; }

  PacketChannel();
  ~PacketChannel();
  PacketChannel(const PacketChannel&) = delete;
  PacketChannel& operator=(const PacketChannel&) = delete;

  // Initialises the pipe handles on loop.
  int init(uv_loop_t* loop);
  // Takes the descriptors: readFd to read, writeFd to write (the same for
  // a socket), and bulkFd, a socket for large payloads (-1 for none). Either
  // way they belong to the channel from here on, also when this fails.
  int open(int readFd, int writeFd, int bulkFd = -1);
  void setCallback(PacketCallback callback, void* userData);
  void setEndCallback(ChannelEndCallback callback) { _endCallback = callback; }
  // Called (with userData) once the pipe handle has finished closing; the
  // channel may be freed from then on.
  void setClosedCallback(ChannelEndCallback callback, void* userData) {
    _closedCallback = callback;
    _closedData = userData;
  }
  int start();
  int send(int32_t type, const void* data, size_t length);
  // Sends the buffer's bytes as one packet; the buffer is left empty.
  int send(int32_t type, PacketBuffer* payload);
  void close();
  // Between these, small packets are gathered as during a delivery and
  // written together at the end.
  void beginBatch() { ++_delivering; }
  void endBatch() {
    if (--_delivering == 0) flushGathered();
  }

  // Reads whatever the peer left in the pipe without waiting, delivering
  // the packets it completes, at most kDrainPackets of them and, after the
  // first, kDrainBytes (a peer that
  // flooded its pipe before it ended cannot hold the loop with the rest).
  // Used once the peer process has ended, whose last packets may still sit
  // in the pipe.
  void drain();

  // Appends bytes as if they had been read from the pipe and delivers the
  // packets they complete (tests and fuzzing feed the framing this way).
  void receive(const char* data, size_t length);

  // The handle the channel reads on.
  uv_pipe_t* pipe() { return &_pipe; }
  // Bytes queued for the peer that the pipe has not taken yet.
  size_t unwrittenBytes() const override;
  bool isOpen() const override { return !_ended && !_closed; }
  // Back-pressure on the peer's requests and the watch for its stalls.
  RequestGate& gate() { return _gate; }

  static constexpr size_t kTurnBytes = 16 * 1024;
  static constexpr size_t kTurnPackets = 128;
  static constexpr size_t kDrainPackets = 1024;
  static constexpr size_t kDrainBytes = 256 * 1024;
  size_t bufferedBytes() const { return _readEnd - _readStart + _blockFill; }

  PacketCallback _callback = nullptr;
  void* _userData = nullptr;
  uv_pipe_t _pipe;
  // Where packets are written: _pipe, or the one-way pipe of _output.
  uv_stream_t* _writeStream;
  uv_pipe_t _output;
  // Large payloads, when _hasBulk.
  uv_pipe_t _bulk;
  std::vector<char> _readBuffer;

 private:
  static void onAlloc(uv_handle_t* handle, size_t suggested, uv_buf_t* buf);
  static void onRead(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);
  static void onBulkAlloc(uv_handle_t* handle, size_t suggested, uv_buf_t* buf);
  static void onBulkRead(uv_stream_t* stream, ssize_t nread,
                         const uv_buf_t* buf);
  static void onWritten(uv_write_t* request, int status);
  static void onClosed(uv_handle_t* handle);
  static void onResume(uv_idle_t* handle);
  // Goes on with reading and delivering unless paused or held.
  void resume();
  // What the gate asks of the channel.
  void deliver(int32_t type, const char* data, size_t length) override;
  void holdReading() override;
  void releaseReading() override;
  void resumeNextTurn() override;
  // Stops reading for the rest of this turn of the loop.
  void pauseForTurn();

  // Makes room for at least `wanted` bytes after _readEnd.
  void reserveTail(size_t wanted);
  // Moves the start of a packet of `total` bytes (header included) from the
  // read buffer into a block of its own; false when there is no memory.
  bool startBlock(size_t total);
  // Counts bytes read into the block and delivers its packet once whole.
  void filledBlock(size_t count);
  void dropBlock();
  // Room for the rest of the large packet being read, in its block.
  uv_buf_t restOfBlock();
  // Every handle the channel has, to close them all.
  std::array<uv_handle_t*, 5> handles();
  // A marked header has been read: its payload is read from the bulk
  // socket into a block, and the pipe waits; false when there is no memory.
  bool startBulk(int32_t type, uint64_t length);
  // The payload is in and delivered: the pipe goes on.
  void endBulk();
  void deliverPackets();
  void endOfStream();
  // Writes the block on stream: `from` bytes into it, `length` bytes long.
  int write(char* block, size_t from, size_t length, uv_stream_t* stream);
  // Writes a marked header on the pipe for a payload sent on the bulk socket.
  int writeBulkHeader(int32_t type, uint64_t length);
  // Writes runs of bytes on stream, copying what it does not take at once.
  int writeRuns(uv_stream_t* stream, const uv_buf_t* runs, size_t count,
                size_t total);
  // send() for a payload with shared pieces.
  int sendPieces(int32_t type, PacketBuffer* payload);
  // Adds the packet to those gathered during a delivery; false when it is
  // to be written at once.
  bool gather(int32_t type, const void* data, size_t length);
  void flushGathered();
  // At process exit: writes the gathered packets straight to the pipe.
  void writeGatheredNow();
  static void writeAllAtExit();

  size_t _readStart = 0;
  size_t _readEnd = 0;
  // The large packet being read, _blockFill of its _block->size() bytes in.
  SharedBlock* _block = nullptr;
  size_t _blockFill = 0;
  static SharedBlock* _deliveredBlock;
  // Wakes the channel in the next turn after pauseForTurn (an idle
  // callback runs once per turn of the loop).
  uv_idle_t _resume;
  RequestGate _gate;
  bool _reading = false;
  bool _hasBulk = false;
  // A marked header was read; its payload is being read into _block.
  bool _awaitingBulk = false;
  bool _paused = false;
  bool _held = false;
  bool _draining = false;
  int _closing = 0;
  uint64_t _turn = ~uint64_t(0);
  size_t _turnBytes = 0;
  size_t _turnPackets = 0;

  bool _initialized = false;
  bool _ended = false;
  // close() was called: the handles are closing or closed.
  bool _closed = false;
  ChannelEndCallback _endCallback = nullptr;
  ChannelEndCallback _closedCallback = nullptr;
  void* _closedData = nullptr;
  // Packets sent while a delivery runs, written when it ends.
  int _delivering = 0;
  PacketBuffer _gathered;
};
