// The output side of HttpConnection: answer heads and their framing, the
// output queue written with writev and sendfile, the producers pulled as
// the client takes what was queued, and the accounting of each answer by
// the bytes the kernel took.
//
// Accounting: every piece carries the sequence of the answer it belongs to
// (0 for bytes of no answer: 100 Continue, TLS handshakes, WebSocket
// frames). Plain pieces credit their answer with each byte the kernel
// takes; under TLS a piece of ciphertext credits the plain bytes it
// carries once it is wholly taken. An answer is reported when its last
// piece is taken, or, with what it got so far, when the connection ends.
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "http/HttpAnswer.h"
#include "http/HttpBody.h"
#include "http/HttpConnection.h"
#include "http/HttpServer.h"
#include "runtime/CallbackScope.h"
#include "tls/Tls.h"

namespace {

// Bytes read from a file, or taken from a whole body, per piece.
constexpr size_t kPieceSize = 65536;
// Upper bound on pieces gathered into one sendmsg; the iovec array lives on the stack. Pieces
// beyond it go out on the next turn of the loop in writePieces.
constexpr int kMaxIovecs = 64;
// sendfile moves at most this much per call.
constexpr size_t kSendfileStep = 1 << 30;

// uv_now gives the loop's cached time in milliseconds, not a fresh clock reading, so deadlines set
// here compare directly with other times of the same loop.
uint64_t nowOf(Task* task) { return uv_now(task->loop()); }

}  // namespace

// ---- heads and bodies
// -----------------------------------------------------------

void HttpConnection::queueHead(int status, std::string* head,
                               uint64_t bodyLength, const char* encoding,
                               bool varyEncoding) {
  Request& r = _request;
  bool closeDelimited = false;
  _chunked = false;
  // A status without a body gets no framing field, except 205, which states a zero length. A HEAD
  // answer of unknown length gets none either, and _chunked stays false for both.
  if (!statusAllowsBody(status)) {
    if (status == 205) *head += "Content-Length: 0\r\n";
  } else if (bodyLength != UINT64_MAX) {
    *head += "Content-Length: ";
    *head += decimal(bodyLength);
    *head += "\r\n";
  } else if (!r.head) {
    if (r.minorVersion == 1) {
      *head += "Transfer-Encoding: chunked\r\n";
      _chunked = true;
    } else {
      closeDelimited = true;
    }
  }
  if (encoding != nullptr) {
    *head += "Content-Encoding: ";
    *head += encoding;
    *head += "\r\n";
  }
  if (varyEncoding) *head += "Vary: Accept-Encoding\r\n";
  // A client waiting for 100 Continue may or may not send its body now:
  // the connection cannot be read on after this answer.
  bool continuePending = !r.bodyDone && r.expectContinue && !r.continueSent;
  // keepAlive can only turn from true to false here. The result is kept in the request because
  // answerHanded reads it later to decide whether the connection closes.
  r.keepAlive = r.keepAlive && !closeDelimited && !continuePending &&
                !_draining && !_server->draining();
  // HTTP/1.1 connections persist by default, so only an HTTP/1.0 client has to be told that this
  // one stays open.
  if (!r.keepAlive) {
    *head += "Connection: close\r\n";
  } else if (r.minorVersion == 0) {
    *head += "Connection: keep-alive\r\n";
  }
  *head += "\r\n";
  queueBytes(head);
}

// piece.length is what goes on the wire and counts towards _queued; plain is what the answer's
// record is owed. They differ under TLS, where the ciphertext is longer than the text it carries.
void HttpConnection::pushPiece(Piece&& piece, size_t plain) {
  piece.record = _recording ? _request.sequence : 0;
  _queued += piece.length;
  if (_recording && !_records.empty()) _records.back().queued += plain;
  _out.push_back(std::move(piece));
}

void HttpConnection::queueBytes(std::string* bytes) {
  if (bytes->empty() || _aborted) return;
  Piece piece;
  piece.kind = Piece::kBytes;
  size_t plain = bytes->size();
  if (_tls != nullptr) {
    const char* data = bytes->data();
    size_t left = bytes->size();
    // writePlain takes a 32-bit size, so larger input is fed in steps of at most 1 GiB. All the
    // steps end up in one piece, credited with the whole plain length.
    while (left > 0) {
      int32_t size =
          left > 0x40000000 ? 0x40000000 : static_cast<int32_t>(left);
      int32_t taken = _tls->writePlain(data, size);
      if (taken <= 0) {
        char text[256];
        _tls->getError(text, sizeof text);
        abort();
        return;
      }
      data += taken;
      left -= static_cast<size_t>(taken);
    }
    _tls->takeEncrypted(&piece.bytes);
    piece.plain = plain;
  } else {
    // The caller's string is emptied by the swap on a plain connection but left as it was under
    // TLS, so callers must not rely on its content afterwards.
    piece.bytes.swap(*bytes);
  }
  piece.length = piece.bytes.size();
  if (piece.length == 0) return;
  pushPiece(std::move(piece), plain);
}

void HttpConnection::queueView(std::shared_ptr<v8::BackingStore> store,
                               const char* data, size_t length) {
  if (length == 0 || _aborted) return;
  if (_tls != nullptr || length < 4096) {
    // Encrypted (or small enough to copy): the bytes go through a piece
    // of our own.
    std::string bytes(data, length);
    queueBytes(&bytes);
    return;
  }
  Piece piece;
  piece.kind = Piece::kView;
  piece.store = std::move(store);
  piece.data = data;
  piece.length = length;
  pushPiece(std::move(piece), length);
}

// The range becomes a single piece whatever its size, and its bytes reach the socket as they are
// in the file. An answer that needs encryption, compression or chunk framing must therefore go
// through pumpFile.
void HttpConnection::queueFile(int fd, uint64_t offset, uint64_t length) {
  if (length == 0 || _aborted) return;
  Piece piece;
  piece.kind = Piece::kFile;
  piece.fd = fd;
  piece.offset = offset;
  piece.length = static_cast<size_t>(length);
  pushPiece(std::move(piece), piece.length);
}

void HttpConnection::queueBody(const char* data, size_t length, bool last) {
  std::string compressed;
  if (_compressor) {
    // The compressor may hold input back and return nothing for a piece. Such an empty result
    // queues nothing unless last is set.
    if (!_compressor->write(data, length, last, &compressed)) {
      abort();
      return;
    }
    data = compressed.data();
    length = compressed.size();
  }
  if (!_chunked) {
    if (length > 0) {
      std::string bytes(data, length);
      queueBytes(&bytes);
    }
    // Without chunks, last adds nothing to the output: the client finds the end by Content-Length
    // or by the close.
    return;
  }
  std::string framed;
  // An empty chunk would be read as the end of the body, so a zero length writes no chunk. A piece
  // of 65536 bytes is framed as "10000", CRLF, the data, CRLF; the reserve covers these extras and
  // the terminator.
  if (length > 0) {
    char size[32];
    snprintf(size, sizeof size, "%zx\r\n", length);
    framed.reserve(length + 32);
    framed += size;
    framed.append(data, length);
    framed += "\r\n";
  }
  if (last) framed += "0\r\n\r\n";
  queueBytes(&framed);
}

void HttpConnection::sendContinue() {
  std::string line = "HTTP/1.1 100 Continue\r\n\r\n";
  // queueHead looks at this flag: once the client has been told to go on, its body will follow and
  // the connection may be kept alive after the answer.
  _request.continueSent = true;
  bool recording = _recording;
  _recording = false;
  queueBytes(&line);
  _recording = recording;
  flush();
}

void HttpConnection::sendTlsOutput() {
  if (_tls == nullptr || _aborted) return;
  Piece piece;
  piece.kind = Piece::kBytes;
  if (_tls->takeEncrypted(&piece.bytes) == 0) return;
  piece.length = piece.bytes.size();
  bool recording = _recording;
  _recording = false;
  pushPiece(std::move(piece), 0);
  _recording = recording;
  flush();
}

void HttpConnection::sendRaw(std::string* bytes) {
  bool recording = _recording;
  _recording = false;
  queueBytes(bytes);
  _recording = recording;
  flush();
}

// ---- producers
// ------------------------------------------------------------------

void HttpConnection::pumpFile() {
  // Needs _fileRemaining above zero, since a read of zero bytes is taken as a failure below. A
  // range of 150000 bytes is read as 65536, 65536 and 18928, the last with last set.
  size_t size = _fileRemaining < kPieceSize
                    ? static_cast<size_t>(_fileRemaining)
                    : kPieceSize;
  static char buffer[kPieceSize];
  ssize_t count;
  do {
    count = pread(_fileFd, buffer, size, static_cast<off_t>(_fileOffset));
  } while (count < 0 && errno == EINTR);
  if (count <= 0) {
    // The file shrank or failed under us: the answer cannot be finished.
    abort();
    return;
  }
  _fileOffset += static_cast<uint64_t>(count);
  _fileRemaining -= static_cast<uint64_t>(count);
  bool last = _fileRemaining == 0;
  queueBody(buffer, static_cast<size_t>(count), last);
  if (last && !_aborted) {
    closeFile();
    _producer = Producer::kNone;
    answerHanded();
  }
}

void HttpConnection::pumpBuffer() {
  const char* data = _sourceStore ? _sourceData : _source.data();
  size_t left = _sourceLength - _sourceOffset;
  size_t size = left < kPieceSize ? left : kPieceSize;
  // An empty source still makes one call with last set, which lets the compressor finish and the
  // terminating chunk go out.
  bool last = size == left;
  queueBody(data + _sourceOffset, size, last);
  _sourceOffset += size;
  if (last && !_aborted) {
    std::string().swap(_source);
    _sourceStore.reset();
    // Cleared so that the loop in flush does not pump again, which would end the same body twice.
    _producer = Producer::kNone;
    _compressor.reset();
    answerHanded();
  }
}

void HttpConnection::closeFile() {
  if (_fileFd >= 0) ::close(_fileFd);
  _fileFd = -1;
}

// ---- the queue
// ------------------------------------------------------------------

bool HttpConnection::writePieces() {
  // True means the queue is empty. False means either that the kernel is full or that the
  // connection was aborted, so the caller checks _aborted before anything else.
  while (!_out.empty()) {
    Piece& front = _out.front();
    ssize_t count;
    size_t want;
    if (front.kind == Piece::kFile) {
      // sendfile advances this local copy, not the descriptor's own position; progress is kept in
      // done alone and the offset is worked out anew each time.
      off_t offset = static_cast<off_t>(front.offset + front.done);
      want = front.length - front.done;
      if (want > kSendfileStep) want = kSendfileStep;
      count = sendfile(_fd, front.fd, &offset, want);
      if (count == 0) {
        abort();  // the file is shorter than it was
        return false;
      }
    } else {
      struct iovec iov[kMaxIovecs];
      int n = 0;
      want = 0;
      for (auto it = _out.begin(); it != _out.end() && n < kMaxIovecs; ++it) {
        // A file range cannot join the gathered write and order must hold, so gathering stops
        // before it. With a head, a file and more bytes queued, the head goes first, then sendfile
        // runs, then the rest.
        if (it->kind == Piece::kFile) break;
        const char* base =
            it->kind == Piece::kBytes ? it->bytes.data() : it->data;
        iov[n].iov_base = const_cast<char*>(base + it->done);
        iov[n].iov_len = it->length - it->done;
        want += iov[n].iov_len;
        ++n;
      }
      struct msghdr message;
      memset(&message, 0, sizeof message);
      message.msg_iov = iov;
      message.msg_iovlen = static_cast<size_t>(n);
      // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE,
      // which would end the process by default.
      count = sendmsg(_fd, &message, MSG_NOSIGNAL);
    }
    if (count < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      abort();
      return false;
    }
    // Any progress renews the deadline, so a slow client that keeps reading is not cut off however
    // long the answer takes.
    if (_waitWritable)
      _sendDeadline = nowOf(_task) + _server->options().sendTimeout;
    _server->countSent(static_cast<size_t>(count));
    credit(static_cast<size_t>(count));
    if (_aborted) return false;
    // The kernel's buffer is full: wait until it takes more.
    if (static_cast<size_t>(count) < want) return false;
  }
  return true;
}

void HttpConnection::credit(size_t bytes) {
  // One write may cover several pieces. With pieces of 100 and 200 bytes and 150 taken, the first
  // is popped, the second has done at 50, and _queued falls by 150.
  while (bytes > 0 && !_out.empty()) {
    Piece& piece = _out.front();
    size_t take = piece.length - piece.done;
    if (take > bytes) take = bytes;
    piece.done += take;
    bytes -= take;
    _queued -= take;
    if (piece.record != 0 && _tls == nullptr) creditRecord(piece.record, take);
    if (piece.done < piece.length) break;
    if (piece.record != 0 && _tls != nullptr)
      creditRecord(piece.record, piece.plain);
    // The piece's descriptor is the connection's _fileFd, so it must stay open until the last byte
    // of the range is taken.
    if (piece.kind == Piece::kFile) closeFile();
    _out.pop_front();
  }
  finishRecords();
}

void HttpConnection::flush() {
  if (_aborted) return;
  // Pumping can end an answer, and answerHanded flushes again. The nested call only leaves a mark,
  // and the outer loop makes another turn for what was queued meanwhile.
  if (_flushing) {
    _flushAgain = true;
    return;
  }
  _flushing = true;
  for (;;) {
    _flushAgain = false;
    bool all = writePieces();
    if (_aborted) return;
    if (!all) {
      // Only the start of a wait sets the deadline here; resetting it on each flush would let a
      // stalled client hold the connection.
      if (!_waitWritable) {
        _waitWritable = true;
        _sendDeadline = nowOf(_task) + _server->options().sendTimeout;
      }
      break;
    }
    _waitWritable = false;
    _sendDeadline = 0;
    // Reached only with the queue emptied, so files and whole buffers advance one piece at a time.
    // A stream, below, is pulled even while the kernel is full, up to kWindow.
    if (_queued < kWindow && _producer == Producer::kFile) {
      pumpFile();
      if (_aborted) return;
      continue;
    }
    if (_queued < kWindow && _producer == Producer::kBuffer) {
      pumpBuffer();
      if (_aborted) return;
      continue;
    }
    if (!_flushAgain) break;
  }
  // Cleared before the steps below because they can flush in turn: shutdownSending does so through
  // sendTlsOutput, and that flush has to write.
  _flushing = false;
  if (_queued < kWindow && _producer == Producer::kStream && !_pulling) {
    pullStream();
    if (_aborted) return;
  }
  if (_out.empty()) {
    if (_closeAfterFlush && !_shutDown) {
      shutdownSending();
      if (_aborted) return;
    } else if (_phase == Phase::kIdle && _input.empty() &&
               _readWait == ReadWait::kNone) {
      _readWait = ReadWait::kKeepAlive;
      _readDeadline = nowOf(_task) + _server->options().keepAliveTimeout;
    }
  }
  // Pipelined requests wait while much output is queued, so a client that sends without reading
  // cannot pile up answers.
  if (_queued < kWindow && _phase == Phase::kIdle && !_input.empty() &&
      !_consuming) {
    consumeInput();
    if (_aborted) return;
  }
  updatePoll();
  updateTimer();
}

void HttpConnection::closeAfterOutput() {
  _closeAfterFlush = true;
  // No request is served from here on; what the client still sends is
  // dropped.
  if (_phase != Phase::kWebSocket) _phase = Phase::kLinger;
  // _body is null before detach runs, so whatever detach leads to finds no body to let go of a
  // second time.
  if (_body != nullptr) {
    HttpBody* body = _body;
    _body = nullptr;
    body->detach("ECONNRESET", "the connection is closing");
  }
  flush();
}

void HttpConnection::shutdownSending() {
  if (_tls != nullptr && !_closeNotifySent) {
    // Set before sending, because the flush in sendTlsOutput can come back here. If the close
    // notice is not wholly taken, the flush that later empties the queue returns and shuts the
    // socket.
    _closeNotifySent = true;
    _tls->shutdown();
    sendTlsOutput();
    if (_aborted || !_out.empty()) return;
  }
  _shutDown = true;
  ::shutdown(_fd, SHUT_WR);
  if (_peerEnded) {
    abort();
    return;
  }
  startLinger();
}

// ---- accounting
// -----------------------------------------------------------------

void HttpConnection::startRecord(int status) {
  Record record;
  record.sequence = _request.sequence;
  record.status = status;
  record.startedAt =
      _request.startedAt != 0 ? _request.startedAt : nowOf(_task);
  if (_server->hasAccessCallback()) {
    record.method = _request.method;
    record.target = _request.target;
  }
  _records.push_back(std::move(record));
  _recording = true;
}

void HttpConnection::creditRecord(uint32_t sequence, uint64_t bytes) {
  for (Record& record : _records) {
    if (record.sequence == sequence) {
      record.taken += bytes;
      return;
    }
  }
}

void HttpConnection::finishRecords() {
  // Without the handed test, a stream whose queued pieces were all taken would be reported as
  // complete between two chunks.
  while (!_records.empty() && _records.front().handed &&
         _records.front().taken >= _records.front().queued) {
    reportRecord(_records.front(), true);
    _records.pop_front();
  }
}

void HttpConnection::reportRecord(const Record& record, bool complete) {
  if (!_server->hasAccessCallback() || !_task->hasContext()) return;
  HttpPart* part = _task->findPart<HttpPart>();
  if (part == nullptr) return;
  AccessEntry entry;
  entry.method = record.method;
  entry.target = record.target;
  entry.status = record.status;
  // Counts plain bytes taken by the kernel, after compression and with any chunk framing, not the
  // length the handler supplied.
  entry.bytes = record.taken;
  entry.complete = complete;
  entry.remoteAddress = _remoteAddress;
  entry.remotePort = _remotePort;
  entry.milliseconds = nowOf(_task) - record.startedAt;
  part->queueAccess(_server->onAccess(), std::move(entry));
}

void HttpConnection::answerHanded() {
  if (_recording && !_records.empty()) _records.back().handed = true;
  _recording = false;
  // The kernel may already have taken all of the answer, in which case no later credit would come
  // to report it.
  finishRecords();
  Request& r = _request;
  r.answerDone = true;
  if (_phase != Phase::kRequest) {
    flush();
    return;
  }
  // The unread rest of the body still precedes the next head on the connection, so finishRequest
  // cannot run yet.
  if (!r.bodyDone) {
    // Answered before the body was read: the rest of it is read and
    // dropped (or, when the connection closes after this answer, not read
    // at all).
    if (_body != nullptr) {
      HttpBody* body = _body;
      _body = nullptr;
      body->detach("ECONNRESET",
                   "the request was answered before its body was read");
    }
    if (!r.keepAlive) closeAfterOutput();
    flush();
    return;
  }
  finishRequest();
  flush();
}
