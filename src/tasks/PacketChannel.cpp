#include "tasks/PacketChannel.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

using PacketBlocks::giveBack;
using PacketBlocks::kHeadSize;
using PacketBlocks::take;

// Room offered to libuv when no packet length is known yet.
constexpr size_t kReadChunk = 64 * 1024;
// An empty buffer larger than this is given back, so one huge packet does
// not pin its memory for the life of the channel.
constexpr size_t kKeptCapacity = 4 * 1024 * 1024;
// Packets up to this size sent during a delivery are gathered.
constexpr size_t kGatherLimit = 64 * 1024;
// The socket buffer asked for in each direction.
constexpr size_t kSocketBuffer = 2 * 1024 * 1024;

// Channels holding gathered packets, written out if the process exits.
std::vector<PacketChannel*> gatheringChannels;
bool exitHookInstalled = false;

void forgetGathering(PacketChannel* channel) {
  auto it =
      std::find(gatheringChannels.begin(), gatheringChannels.end(), channel);
  if (it != gatheringChannels.end()) gatheringChannels.erase(it);
}

}  // namespace

SharedBlock* PacketChannel::_deliveredBlock = nullptr;

PacketChannel::PacketChannel()
    : _writeStream(reinterpret_cast<uv_stream_t*>(&_pipe)), _gate(this) {
  memset(&_pipe, 0, sizeof(_pipe));
  memset(&_output, 0, sizeof(_output));
  memset(&_bulk, 0, sizeof(_bulk));
}

PacketChannel::~PacketChannel() {
  _callback = nullptr;
  _userData = nullptr;
  dropBlock();
  forgetGathering(this);
  // Nothing may call back into a channel that is going away.
  if (_initialized) {
    for (uv_handle_t* handle : handles()) {
      if (!uv_is_closing(handle)) uv_close(handle, nullptr);
    }
  }
}

int PacketChannel::init(uv_loop_t* loop) {
  memset(&_pipe, 0, sizeof(_pipe));
  memset(&_output, 0, sizeof(_output));
  memset(&_bulk, 0, sizeof(_bulk));
  // No handles cross the channel: plain reads, no ancillary data.
  int status = uv_pipe_init(loop, &_pipe, 0);
  if (status == 0) {
    status = uv_pipe_init(loop, &_output, 0);
    if (status != 0) uv_close(reinterpret_cast<uv_handle_t*>(&_pipe), nullptr);
  }
  if (status == 0) {
    status = uv_pipe_init(loop, &_bulk, 0);
    if (status != 0) {
      uv_close(reinterpret_cast<uv_handle_t*>(&_pipe), nullptr);
      uv_close(reinterpret_cast<uv_handle_t*>(&_output), nullptr);
    }
  }
  _initialized = status == 0;
  if (_initialized) {
    _gate.init(loop);
    uv_idle_init(loop, &_resume);
    _resume.data = this;
  }
  return status;
}

void PacketChannel::setCallback(PacketCallback callback, void* userData) {
  _callback = callback;
  _userData = userData;
}

int PacketChannel::open(int readFd, int writeFd, int bulkFd) {
  // A socket is all three; what a handle took closes with it.
  if (writeFd == readFd) writeFd = -1;
  if (writeFd < 0 && bulkFd >= 0) {
    ::close(bulkFd);
    bulkFd = -1;
  }
  // Opens a pipe handle on *fd; once it has, the handle owns the descriptor
  // (*fd becomes -1, so it is not closed below).
  auto adopt = [](uv_pipe_t* pipe, int* fd) {
    int status = uv_pipe_open(pipe, *fd);
    if (status == 0) *fd = -1;
    return status;
  };
  int status = _initialized ? adopt(&_pipe, &readFd) : UV_EBADF;
  if (status == 0 && writeFd >= 0) {
    status = adopt(&_output, &writeFd);
    if (status == 0) _writeStream = reinterpret_cast<uv_stream_t*>(&_output);
  }
  if (status == 0 && bulkFd >= 0) {
    status = adopt(&_bulk, &bulkFd);
    if (status == 0) _hasBulk = true;
  }
  for (int fd : {readFd, writeFd, bulkFd}) {
    if (fd >= 0) ::close(fd);
  }
  return status;
}

int PacketChannel::start() {
  if (!_initialized) return UV_EBADF;
  _pipe.data = this;
  _output.data = this;
  _bulk.data = this;
  uv_handle_t* socket = nullptr;
  if (_writeStream == reinterpret_cast<uv_stream_t*>(&_pipe)) {
    socket = reinterpret_cast<uv_handle_t*>(&_pipe);
  } else if (_hasBulk) {
    socket = reinterpret_cast<uv_handle_t*>(&_bulk);
  }
  if (socket != nullptr) {
    // Room in the socket for a large packet at once, so that it crosses in
    // a few writes rather than one per default-sized buffer. Best effort:
    // the system caps what it grants.
    int room = static_cast<int>(kSocketBuffer);
    uv_send_buffer_size(socket, &room);
    room = static_cast<int>(kSocketBuffer);
    uv_recv_buffer_size(socket, &room);
  }
  _reading = true;
  return uv_read_start(reinterpret_cast<uv_stream_t*>(&_pipe), onAlloc, onRead);
}

size_t PacketChannel::unwrittenBytes() const {
  if (!_initialized) return 0;
  size_t queued = uv_stream_get_write_queue_size(_writeStream);
  if (_hasBulk) {
    queued += uv_stream_get_write_queue_size(
        reinterpret_cast<const uv_stream_t*>(&_bulk));
  }
  return queued;
}

void PacketChannel::pauseForTurn() {
  if (_paused || !isOpen()) return;
  _paused = true;
  uv_read_stop(reinterpret_cast<uv_stream_t*>(&_pipe));
  uv_idle_start(&_resume, onResume);
}

void PacketChannel::onResume(uv_idle_t* handle) {
  PacketChannel* channel = static_cast<PacketChannel*>(handle->data);
  uv_idle_stop(handle);
  // A new turn: its budget is whole.
  channel->_turn = uv_now(channel->_pipe.loop);
  channel->_turnBytes = 0;
  channel->_turnPackets = 0;
  channel->_paused = false;
  channel->resume();
}

void PacketChannel::resume() {
  if (!isOpen()) return;
  _gate.serve();
  if (!_paused) deliverPackets();
  if (!_paused && !_held && !_awaitingBulk && isOpen()) {
    uv_read_start(reinterpret_cast<uv_stream_t*>(&_pipe), onAlloc, onRead);
  }
}

void PacketChannel::holdReading() {
  if (_held || !isOpen() || !_reading) return;
  _held = true;
  if (!_paused) uv_read_stop(reinterpret_cast<uv_stream_t*>(&_pipe));
}

void PacketChannel::releaseReading() {
  if (!_held) return;
  _held = false;
  if (!isOpen() || _paused) return;
  // What was read before the hold goes first, in the next turn.
  _paused = true;
  uv_idle_start(&_resume, onResume);
}

void PacketChannel::resumeNextTurn() { uv_idle_start(&_resume, onResume); }

void PacketChannel::deliver(int32_t type, const char* data, size_t length) {
  if (_callback == nullptr) return;
  ++_delivering;
  _callback(type, data, length, _userData);
  if (--_delivering == 0) flushGathered();
}

void PacketChannel::close() {
  if (!_initialized || _closed) return;
  _closed = true;
  _gate.clear();
  std::array<uv_handle_t*, 5> all = handles();
  _closing = static_cast<int>(all.size());
  for (uv_handle_t* each : all) {
    each->data = this;
    uv_close(each, onClosed);
  }
}

std::array<uv_handle_t*, 5> PacketChannel::handles() {
  return {reinterpret_cast<uv_handle_t*>(&_pipe),
          reinterpret_cast<uv_handle_t*>(&_output),
          reinterpret_cast<uv_handle_t*>(&_bulk), _gate.timer(),
          reinterpret_cast<uv_handle_t*>(&_resume)};
}

void PacketChannel::onClosed(uv_handle_t* handle) {
  PacketChannel* channel = static_cast<PacketChannel*>(handle->data);
  // Every handle must have closed before the channel may go.
  if (--channel->_closing != 0) return;
  // No delivery can be running now; the read buffer is of no more use.
  std::vector<char>().swap(channel->_readBuffer);
  channel->dropBlock();
  channel->_readStart = 0;
  channel->_readEnd = 0;
  if (channel->_closedCallback != nullptr) {
    channel->_closedCallback(channel->_closedData);
  }
}

bool PacketChannel::gather(int32_t type, const void* data, size_t length) {
  if (_delivering == 0 || length > kGatherLimit || !isOpen()) return false;
  if (_gathered.size() + kHeaderSize + length > kGatherLimit) flushGathered();
  if (_gathered.size() == 0) {
    if (!exitHookInstalled) {
      exitHookInstalled = true;
      atexit(writeAllAtExit);
    }
    gatheringChannels.push_back(this);
  }
  uint64_t wireLength = length;
  char header[kHeaderSize];
  memcpy(header, &type, 4);
  memcpy(header + 4, &wireLength, 8);
  _gathered.append(header, kHeaderSize);
  _gathered.append(data, length);
  return true;
}

int PacketChannel::send(int32_t type, const void* data, size_t length) {
  if (!_initialized) return UV_EBADF;
  if (length > kMaxPayload) return UV_E2BIG;
  if (gather(type, data, length)) return 0;
  PacketBuffer payload;
  payload.append(data, length);
  return send(type, &payload);
}

int PacketChannel::send(int32_t type, PacketBuffer* payload) {
  if (!payload->_pieces.empty()) return sendPieces(type, payload);
  size_t length = payload->size();
  if (!_initialized) {
    payload->clear();
    return UV_EBADF;
  }
  if (length > kMaxPayload) {
    payload->clear();
    return UV_E2BIG;
  }
  uint64_t wireLength = length;
  if (gather(type, payload->data(), length)) {
    payload->clear();
    return 0;
  }
  // Whatever was gathered goes first, so packets keep their order.
  flushGathered();
  char* block = payload->release();
  if (_hasBulk && length >= kBulkPayload) {
    int status = writeBulkHeader(type, wireLength);
    if (status != 0) {
      giveBack(block);
      return status;
    }
    return write(block, PacketBuffer::kFront, length,
                 reinterpret_cast<uv_stream_t*>(&_bulk));
  }
  memcpy(block + kHeadSize, &type, 4);
  memcpy(block + kHeadSize + 4, &wireLength, 8);
  return write(block, kHeadSize, kHeaderSize + length, _writeStream);
}

int PacketChannel::writeBulkHeader(int32_t type, uint64_t length) {
  char* header = take(kHeaderSize);
  uint64_t marked = length | kBulkFlag;
  memcpy(header + kHeadSize, &type, 4);
  memcpy(header + kHeadSize + 4, &marked, 8);
  return write(header, kHeadSize, kHeaderSize, _writeStream);
}

int PacketChannel::sendPieces(int32_t type, PacketBuffer* payload) {
  size_t length = payload->payloadSize();
  if (!_initialized || length > kMaxPayload) {
    payload->clear();
    return _initialized ? UV_E2BIG : UV_EBADF;
  }
  flushGathered();
  // The packet as runs: the header with the block's bytes up to the first
  // piece, the piece, the block's bytes up to the next, and so on.
  std::vector<uv_buf_t> runs;
  char* own = payload->data() - kHeaderSize;
  size_t from = 0;
  uint64_t wireLength = length;
  memcpy(own, &type, 4);
  memcpy(own + 4, &wireLength, 8);
  runs.push_back(uv_buf_init(own, static_cast<unsigned>(kHeaderSize)));
  for (const PacketBuffer::Piece& piece : payload->_pieces) {
    if (piece.at > from) {
      runs.push_back(uv_buf_init(payload->data() + from,
                                 static_cast<unsigned>(piece.at - from)));
    }
    runs.push_back(uv_buf_init(const_cast<char*>(piece.bytes),
                               static_cast<unsigned>(piece.length)));
    from = piece.at;
  }
  if (payload->size() > from) {
    runs.push_back(uv_buf_init(payload->data() + from,
                               static_cast<unsigned>(payload->size() - from)));
  }
  int status;
  if (_hasBulk && length >= kBulkPayload) {
    // The header, marked, on the pipe; the payload on the bulk socket.
    status = writeBulkHeader(type, wireLength);
    if (status == 0) {
      status = writeRuns(reinterpret_cast<uv_stream_t*>(&_bulk),
                         runs.data() + 1, runs.size() - 1, length);
    }
  } else {
    status =
        writeRuns(_writeStream, runs.data(), runs.size(), kHeaderSize + length);
  }
  payload->clear();
  return status;
}

int PacketChannel::writeRuns(uv_stream_t* stream, const uv_buf_t* runs,
                             size_t count, size_t total) {
  int written = uv_try_write(stream, runs, static_cast<unsigned>(count));
  if (written < 0 && written != UV_EAGAIN) return written;
  size_t done = written > 0 ? static_cast<size_t>(written) : 0;
  if (done >= total) return 0;
  // What the stream did not take is copied now, into a block of its own.
  size_t left = total - done;
  char* rest = take(left);
  char* to = rest + kHeadSize;
  for (size_t i = 0; i < count; ++i) {
    size_t skip = done < runs[i].len ? done : runs[i].len;
    done -= skip;
    memcpy(to, runs[i].base + skip, runs[i].len - skip);
    to += runs[i].len - skip;
  }
  return write(rest, kHeadSize, left, stream);
}

int PacketChannel::write(char* block, size_t from, size_t length,
                         uv_stream_t* stream) {
  // Mostly the pipe takes the whole packet at once: no request, no
  // completion to wait for. What it does not take is queued behind the
  // writes already pending (try_write refuses while there are any).
  uv_buf_t buf = uv_buf_init(block + from, static_cast<unsigned>(length));
  int written = uv_try_write(stream, &buf, 1);
  if (written == static_cast<int>(length)) {
    giveBack(block);
    return 0;
  }
  if (written > 0) {
    buf = uv_buf_init(
        block + from + written,
        static_cast<unsigned>(length - static_cast<size_t>(written)));
  } else if (written != UV_EAGAIN) {
    giveBack(block);
    return written;
  }
  int status =
      uv_write(PacketBlocks::request(block), stream, &buf, 1, onWritten);
  if (status != 0) giveBack(block);
  return status;
}

void PacketChannel::flushGathered() {
  if (_gathered.size() == 0) return;
  forgetGathering(this);
  size_t length = _gathered.size();
  size_t done = 0;
  if (unwrittenBytes() == 0) {
    // Mostly the pipe takes it all: the block stays for the next gathering.
    uv_buf_t buf = uv_buf_init(_gathered.data(), static_cast<unsigned>(length));
    int written = uv_try_write(_writeStream, &buf, 1);
    if (written == static_cast<int>(length) ||
        (written < 0 && written != UV_EAGAIN)) {
      _gathered.clear();
      return;
    }
    if (written > 0) done = static_cast<size_t>(written);
  }
  write(_gathered.release(), PacketBuffer::kFront + done, length - done,
        _writeStream);
}

void PacketChannel::writeAllAtExit() {
  for (PacketChannel* channel : gatheringChannels) channel->writeGatheredNow();
  gatheringChannels.clear();
}

void PacketChannel::writeGatheredNow() {
  if (_gathered.size() == 0 || !isOpen()) return;
  uv_stream_t* stream = _writeStream;
  // Behind a write libuv has only partly done, our bytes would cut into
  // the middle of a packet.
  if (uv_stream_get_write_queue_size(stream) != 0) return;
  uv_os_fd_t fd;
  if (uv_fileno(reinterpret_cast<uv_handle_t*>(stream), &fd) != 0) return;
  const char* data = _gathered.data();
  size_t left = _gathered.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n > 0) {
      data += n;
      left -= static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      struct pollfd ready = {fd, POLLOUT, 0};
      if (poll(&ready, 1, 1000) <= 0) return;
    } else {
      return;
    }
  }
  _gathered.clear();
}

void PacketChannel::onWritten(uv_write_t* request, int status) {
  PacketChannel* channel = static_cast<PacketChannel*>(request->handle->data);
  giveBack(reinterpret_cast<char*>(request));
  // What the peer took may let waiting requests go on.
  if (status == 0 && channel != nullptr && channel->_gate.hasWaiting() &&
      channel->isOpen()) {
    channel->_gate.serve();
  }
}

void PacketChannel::reserveTail(size_t wanted) {
  if (_readBuffer.size() - _readEnd >= wanted) return;
  if (_readStart != 0) {
    size_t pending = _readEnd - _readStart;
    if (pending != 0) {
      memmove(_readBuffer.data(), _readBuffer.data() + _readStart, pending);
    }
    _readStart = 0;
    _readEnd = pending;
    if (_readBuffer.size() - _readEnd >= wanted) return;
  }
  size_t size = _readBuffer.size() * 2;
  if (size < _readEnd + wanted) size = _readEnd + wanted;
  _readBuffer.resize(size);
}

void PacketChannel::onAlloc(uv_handle_t* handle, size_t suggested,
                            uv_buf_t* buf) {
  PacketChannel* channel = static_cast<PacketChannel*>(handle->data);
  size_t wanted = suggested < kReadChunk ? kReadChunk : suggested;
  // With the header of a large packet in hand, make room for all of it so
  // it arrives in as few reads as the pipe allows: in a block of its own
  // for the largest, else in the read buffer.
  size_t pending = channel->_readEnd - channel->_readStart;
  if (channel->_block == nullptr && pending >= kHeaderSize) {
    uint64_t length;
    memcpy(&length, channel->_readBuffer.data() + channel->_readStart + 4, 8);
    if (length <= kMaxPayload && length >= kBlockPayload &&
        kHeaderSize + length > pending) {
      channel->startBlock(static_cast<size_t>(kHeaderSize + length));
    } else if (length <= kMaxPayload && kHeaderSize + length > pending &&
               kHeaderSize + length - pending > wanted) {
      wanted = static_cast<size_t>(kHeaderSize + length - pending);
    }
  }
  if (channel->_block != nullptr) {
    // Only the rest of this packet: the next one starts in the read buffer.
    *buf = channel->restOfBlock();
    return;
  }
  channel->reserveTail(wanted);
  size_t room = channel->_readBuffer.size() - channel->_readEnd;
  if (room > UINT32_MAX) room = UINT32_MAX;
  *buf = uv_buf_init(channel->_readBuffer.data() + channel->_readEnd,
                     static_cast<unsigned>(room));
}

void PacketChannel::onRead(uv_stream_t* stream, ssize_t nread,
                           const uv_buf_t*) {
  PacketChannel* channel = static_cast<PacketChannel*>(stream->data);
  if (nread > 0 && channel->_block != nullptr) {
    channel->filledBlock(static_cast<size_t>(nread));
  } else if (nread > 0) {
    channel->_readEnd += static_cast<size_t>(nread);
    channel->deliverPackets();
  } else if (nread < 0) {
    channel->endOfStream();
  }
}

void PacketChannel::onBulkAlloc(uv_handle_t* handle, size_t, uv_buf_t* buf) {
  PacketChannel* channel = static_cast<PacketChannel*>(handle->data);
  if (channel->_block == nullptr) {
    // Nothing expected: a read of nothing, which stops nothing either.
    *buf = uv_buf_init(nullptr, 0);
    return;
  }
  // Only the rest of this payload: the next one is for a later header.
  *buf = channel->restOfBlock();
}

uv_buf_t PacketChannel::restOfBlock() {
  size_t room = _block->size() - _blockFill;
  if (room > UINT32_MAX) room = UINT32_MAX;
  return uv_buf_init(_block->data() + _blockFill, static_cast<unsigned>(room));
}

void PacketChannel::onBulkRead(uv_stream_t* stream, ssize_t nread,
                               const uv_buf_t*) {
  PacketChannel* channel = static_cast<PacketChannel*>(stream->data);
  if (nread < 0) {
    if (nread != UV_ENOBUFS) channel->endOfStream();
    return;
  }
  if (nread == 0 || !channel->_awaitingBulk || channel->_block == nullptr)
    return;
  channel->filledBlock(static_cast<size_t>(nread));
  if (channel->_block == nullptr) channel->endBulk();
}

bool PacketChannel::startBulk(int32_t type, uint64_t length) {
  SharedBlock* block =
      SharedBlock::create(kHeaderSize + static_cast<size_t>(length));
  if (block == nullptr) return false;
  // The block holds the packet as the pipe would have: header, payload.
  memcpy(block->data(), &type, 4);
  memcpy(block->data() + 4, &length, 8);
  _readStart += kHeaderSize;
  _block = block;
  _blockFill = kHeaderSize;
  _awaitingBulk = true;
  uv_read_stop(reinterpret_cast<uv_stream_t*>(&_pipe));
  if (!_draining && uv_read_start(reinterpret_cast<uv_stream_t*>(&_bulk),
                                  onBulkAlloc, onBulkRead) != 0) {
    return false;
  }
  return true;
}

void PacketChannel::endBulk() {
  _awaitingBulk = false;
  uv_read_stop(reinterpret_cast<uv_stream_t*>(&_bulk));
  // In a drain, the drain goes on with the pipe itself.
  if (!_draining) resume();
}

void PacketChannel::receive(const char* data, size_t length) {
  if (length == 0) return;
  reserveTail(length);
  memcpy(_readBuffer.data() + _readEnd, data, length);
  _readEnd += length;
  deliverPackets();
}

void PacketChannel::drain() {
  if (!isOpen() || !_initialized) return;
  uv_os_fd_t fd;
  if (uv_fileno(reinterpret_cast<uv_handle_t*>(&_pipe), &fd) != 0) return;
  uv_os_fd_t bulkFd = -1;
  if (_hasBulk) uv_fileno(reinterpret_cast<uv_handle_t*>(&_bulk), &bulkFd);
  // Past any turn's budget: what was read and held back first.
  _draining = true;
  _turnPackets = 0;
  _turnBytes = 0;
  if (_awaitingBulk) uv_read_stop(reinterpret_cast<uv_stream_t*>(&_bulk));
  deliverPackets();
  while (isOpen() && _turnPackets < kDrainPackets && _turnBytes < kDrainBytes) {
    if (_block != nullptr) {
      int from = _awaitingBulk ? bulkFd : fd;
      ssize_t n =
          read(from, _block->data() + _blockFill, _block->size() - _blockFill);
      if (n > 0) {
        filledBlock(static_cast<size_t>(n));
        if (_block == nullptr && _awaitingBulk) {
          endBulk();
          deliverPackets();
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    reserveTail(kReadChunk);
    ssize_t n =
        read(fd, _readBuffer.data() + _readEnd, _readBuffer.size() - _readEnd);
    if (n > 0) {
      _readEnd += static_cast<size_t>(n);
      deliverPackets();
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  _draining = false;
  // A payload still on its way is read by the loop.
  if (_awaitingBulk && isOpen()) {
    uv_read_start(reinterpret_cast<uv_stream_t*>(&_bulk), onBulkAlloc,
                  onBulkRead);
  }
}

void PacketChannel::deliverPackets() {
  // The turn is told by the loop's time, which moves once per turn.
  // The pipe waits while a payload comes on the bulk socket.
  if (_awaitingBulk) return;
  bool budgeted = _reading && !_draining;
  if (budgeted) {
    uint64_t turn = uv_now(_pipe.loop);
    if (turn != _turn) {
      _turn = turn;
      _turnBytes = 0;
      _turnPackets = 0;
    }
  }
  while (isOpen() && _readEnd - _readStart >= kHeaderSize) {
    if (budgeted &&
        (_turnBytes >= kTurnBytes || _turnPackets >= kTurnPackets)) {
      pauseForTurn();
      break;
    }
    if (_draining && (_turnPackets >= kDrainPackets ||
                      (_turnPackets > 0 && _turnBytes >= kDrainBytes))) {
      break;
    }
    const char* packet = _readBuffer.data() + _readStart;
    int32_t type;
    uint64_t length;
    memcpy(&type, packet, 4);
    memcpy(&length, packet + 4, 8);
    if (_hasBulk && (length & kBulkFlag) != 0) {
      // Only large payloads are sent that way; anything else marks a
      // broken stream.
      length &= ~kBulkFlag;
      if (length == 0 || length > kMaxPayload || !startBulk(type, length)) {
        endOfStream();
        return;
      }
      // Delivered once its payload is in; the turn counts it then.
      break;
    }
    if (length > kMaxPayload) {
      endOfStream();
      return;
    }
    // Compared as bytes after the header, so no length can wrap around.
    if (_readEnd - _readStart - kHeaderSize < length) break;
    if (_gate.mustWait(type)) {
      // The peer is not taking what it is owed: its request waits.
      _gate.wait(type, packet + kHeaderSize, static_cast<size_t>(length));
    } else {
      deliver(type, packet + kHeaderSize, static_cast<size_t>(length));
    }
    _readStart += kHeaderSize + static_cast<size_t>(length);
    _turnBytes += kHeaderSize + static_cast<size_t>(length);
    ++_turnPackets;
  }
  if (_readStart == _readEnd) {
    _readStart = 0;
    _readEnd = 0;
    if (_readBuffer.size() > kKeptCapacity)
      std::vector<char>().swap(_readBuffer);
  }
}

bool PacketChannel::startBlock(size_t total) {
  SharedBlock* block = SharedBlock::create(total);
  if (block == nullptr) return false;
  // The read buffer holds this packet's start and nothing after it: a
  // complete packet before it has been delivered already.
  size_t pending = _readEnd - _readStart;
  memcpy(block->data(), _readBuffer.data() + _readStart, pending);
  _readStart = 0;
  _readEnd = 0;
  _block = block;
  _blockFill = pending;
  return true;
}

void PacketChannel::filledBlock(size_t count) {
  _blockFill += count;
  if (_blockFill < _block->size()) return;
  SharedBlock* block = _block;
  _block = nullptr;
  _blockFill = 0;
  int32_t type;
  memcpy(&type, block->data(), 4);
  // A large packet goes whole, and counts against the turn like any other.
  bool budgeted = _reading && !_draining;
  if (budgeted && uv_now(_pipe.loop) != _turn) {
    _turn = uv_now(_pipe.loop);
    _turnBytes = 0;
    _turnPackets = 0;
  }
  if (_gate.mustWait(type)) {
    // As in deliverPackets: the request waits, in its place among others.
    _gate.wait(type, block->data() + kHeaderSize, block->size() - kHeaderSize);
  } else if (isOpen() && _callback != nullptr) {
    SharedBlock* outer = _deliveredBlock;
    _deliveredBlock = block;
    ++_delivering;
    _callback(type, block->data() + kHeaderSize, block->size() - kHeaderSize,
              _userData);
    _deliveredBlock = outer;
    if (--_delivering == 0) flushGathered();
  }
  _turnBytes += block->size();
  ++_turnPackets;
  // Array buffers made over its bytes hold it on their own.
  block->release();
  // The turn's budget is checked before the next packet, as for packets in
  // the read buffer.
}

void PacketChannel::dropBlock() {
  if (_block == nullptr) return;
  _block->release();
  _block = nullptr;
  _blockFill = 0;
}

void PacketChannel::endOfStream() {
  close();
  if (_ended) return;
  _ended = true;
  if (_endCallback != nullptr) _endCallback(_userData);
}
