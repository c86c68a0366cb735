/*
 * Carries typed packets over a libuv pipe, each a 4-byte type and an 8-byte length in host byte
 * order, then the payload. Bytes arriving through onRead, drain or receive are appended at
 * _readEnd in one buffer; deliverPackets then hands over the complete packets from _readStart on
 * and keeps a partial one until more bytes come. init must succeed before start or send. A read
 * error, end of file in onRead or an oversized length leads to endOfStream, which reports the end
 * once.
 */
#include "PacketChannel.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Room offered to libuv when no packet length is known yet.
constexpr size_t kReadChunk = 64 * 1024;
// An empty buffer larger than this is given back, so one huge packet does
// not pin its memory for the life of the channel.
constexpr size_t kKeptCapacity = 4 * 1024 * 1024;

}  // namespace

PacketChannel::PacketChannel() { memset(&_pipe, 0, sizeof(_pipe)); }

PacketChannel::~PacketChannel() {
  _callback = nullptr;
  _userData = nullptr;
  close();
}

int PacketChannel::init(uv_loop_t* loop) {
  memset(&_pipe, 0, sizeof(_pipe));
  int status = uv_pipe_init(loop, &_pipe, 1);
  _initialized = status == 0;
  return status;
}

void PacketChannel::setCallback(PacketCallback callback, void* userData) {
  _callback = callback;
  _userData = userData;
}

int PacketChannel::start() {
  if (!_initialized) return UV_EBADF;
  // The libuv callbacks are static and find the channel through this pointer, so it is set before
  // reading starts.
  _pipe.data = this;
  return uv_read_start(reinterpret_cast<uv_stream_t*>(&_pipe), onAlloc,
                       onRead);
}

// A channel without an initialized pipe counts as open until it ends, so bytes fed through receive
// are still delivered.
bool PacketChannel::isOpen() const {
  if (_ended) return false;
  return !_initialized ||
         !uv_is_closing(reinterpret_cast<const uv_handle_t*>(&_pipe));
}

void PacketChannel::close() {
  if (!_initialized) return;
  uv_handle_t* handle = reinterpret_cast<uv_handle_t*>(&_pipe);
  if (!uv_is_closing(handle)) uv_close(handle, nullptr);
}

int PacketChannel::send(int32_t type, const void* data, size_t length) {
  if (!_initialized) return UV_EBADF;
  if (length > kMaxPayload) return UV_E2BIG;
  // Request, header and payload share one block with the request first, so the bytes outlive the
  // caller's buffer while the write is in flight, and freeing the request frees them all.
  char* block = static_cast<char*>(
      malloc(sizeof(uv_write_t) + kHeaderSize + length));
  if (block == nullptr) return UV_ENOMEM;
  uv_write_t* request = reinterpret_cast<uv_write_t*>(block);
  char* packet = block + sizeof(uv_write_t);
  uint64_t wireLength = length;
  memcpy(packet, &type, 4);
  memcpy(packet + 4, &wireLength, 8);
  if (length != 0) memcpy(packet + kHeaderSize, data, length);
  uv_buf_t buf = uv_buf_init(packet, static_cast<unsigned>(kHeaderSize + length));
  int status = uv_write(request, reinterpret_cast<uv_stream_t*>(&_pipe), &buf,
                        1, onWritten);
  // libuv does not call onWritten for a write it refused, so the block is freed here.
  if (status != 0) free(block);
  return status;
}

void PacketChannel::onWritten(uv_write_t* request, int) { free(request); }

// Makes room for wanted bytes after _readEnd, first by sliding unread bytes to the front, then by
// growing. With size 65536, start 60000, end 65000 and wanted 65536, the 5000 pending bytes move
// to 0, which leaves 60536 free, so the buffer doubles to 131072. Either step invalidates pointers
// into the buffer.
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
  // it arrives in as few reads as the pipe allows.
  size_t pending = channel->_readEnd - channel->_readStart;
  if (pending >= kHeaderSize) {
    uint64_t length;
    memcpy(&length, channel->_readBuffer.data() + channel->_readStart + 4, 8);
    // For a 1000000-byte payload with a 12-byte header and 65536 bytes pending, 934476 more are
    // wanted. Bounding length first keeps the sums from overflowing.
    if (length <= kMaxPayload && kHeaderSize + length > pending &&
        kHeaderSize + length - pending > wanted) {
      wanted = static_cast<size_t>(kHeaderSize + length - pending);
    }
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
  if (nread > 0) {
    channel->_readEnd += static_cast<size_t>(nread);
    channel->deliverPackets();
  } else if (nread < 0) {
    channel->endOfStream();
  }
}

void PacketChannel::receive(const char* data, size_t length) {
  if (length == 0) return;
  reserveTail(length);
  memcpy(_readBuffer.data() + _readEnd, data, length);
  _readEnd += length;
  deliverPackets();
}

// Reads the descriptor directly, outside the event loop, delivering packets as they complete. End
// of file or an error other than EINTR stops the loop without calling endOfStream.
void PacketChannel::drain() {
  if (!isOpen() || !_initialized) return;
  uv_os_fd_t fd;
  if (uv_fileno(reinterpret_cast<uv_handle_t*>(&_pipe), &fd) != 0) return;
  while (isOpen()) {
    reserveTail(kReadChunk);
    ssize_t n = read(fd, _readBuffer.data() + _readEnd,
                     _readBuffer.size() - _readEnd);
    if (n > 0) {
      _readEnd += static_cast<size_t>(n);
      deliverPackets();
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
}

void PacketChannel::deliverPackets() {
  // The callback may close the channel, so isOpen is checked again before each packet; the ones
  // after that stay undelivered.
  while (isOpen() && _readEnd - _readStart >= kHeaderSize) {
    const char* packet = _readBuffer.data() + _readStart;
    int32_t type;
    uint64_t length;
    memcpy(&type, packet, 4);
    memcpy(&length, packet + 4, 8);
    if (length > kMaxPayload) {
      endOfStream();
      return;
    }
    // Compared as bytes after the header, so no length can wrap around.
    if (_readEnd - _readStart - kHeaderSize < length) break;
    // The payload pointer aims into _readBuffer, so a callback that needs the bytes later must
    // copy them. Without a callback the packet is skipped.
    if (_callback != nullptr) {
      _callback(type, packet + kHeaderSize, static_cast<size_t>(length),
                _userData);
    }
    _readStart += kHeaderSize + static_cast<size_t>(length);
  }
  if (_readStart == _readEnd) {
    _readStart = 0;
    _readEnd = 0;
    if (_readBuffer.size() > kKeptCapacity) std::vector<char>().swap(_readBuffer);
  }
}

void PacketChannel::endOfStream() {
  close();
  if (_ended) return;
  _ended = true;
  if (_endCallback != nullptr) _endCallback(_userData);
}
