// ChunkedDecoder: a request body sent with Transfer-Encoding: chunked,
// taken apart as its bytes arrive, split anywhere.
//
//   chunk       = hex-size [ spaces ";" extension ] CRLF data CRLF
//   last chunk  = zeros [ spaces ";" extension ] CRLF
//   trailers    = *( name ":" value CRLF ) CRLF
//
// Line ends are CRLF and nothing else: a bare LF refuses the body at the
// byte where it stands, as does any byte the grammar has no room for, so
// a faulty body is answered at once instead of when a timeout ends it. A
// size line (digits and extension) is at most kMaxLine bytes and the
// trailer section kMaxTrailers; trailers are checked and dropped.
//
// States, one per place in the grammar: kSize (digits), kSizeRest (spaces
// after them), kExtension, kSizeLf (a CR seen), kData, kDataCr, kDataLf,
// kTrailerStart (a trailer line or the final empty line), kTrailerName,
// kTrailerValue, kTrailerLf, kFinalLf, then kDone or kFailed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

class ChunkedDecoder {
 public:
  static constexpr size_t kMaxLine = 4096;
  static constexpr size_t kMaxTrailers = 65536;

  // A body of at most maxBody bytes of data (413 beyond).
  explicit ChunkedDecoder(uint64_t maxBody) : _maxBody(maxBody) {}

  // Decodes input[0, length): the chunk data in it go to output (which may
  // be input itself: data only ever move towards the front), their count in
  // *produced. Returns the number of bytes consumed if successful (the body
  // ended there; what follows belongs to the next request), -2 if the body
  // is partial (all of input was used), -1 if it failed (status() then
  // says 400 for faulty framing or 413 for a body over the limit).
  ssize_t decode(const char* input, size_t length, char* output,
                 size_t* produced);

  int status() const { return _status; }
  bool done() const { return _state == kDone; }
  // Data bytes decoded so far.
  uint64_t total() const { return _total - _remaining; }

 private:
  enum State : uint8_t {
    kSize,
    kSizeRest,
    kExtension,
    kSizeLf,
    kData,
    kDataCr,
    kDataLf,
    kTrailerStart,
    kTrailerName,
    kTrailerValue,
    kTrailerLf,
    kFinalLf,
    kDone,
    kFailed,
  };

  ssize_t fail(int status);

  uint64_t _maxBody;
  uint64_t _total = 0;      // data bytes of the chunks begun so far
  uint64_t _remaining = 0;  // data bytes of the current chunk still to come
  uint64_t _size = 0;       // the size being read
  size_t _digits = 0;       // its significant digits
  size_t _lineBytes = 0;    // bytes of the size line so far
  bool _anyDigit = false;
  size_t _trailerBytes = 0;
  State _state = kSize;
  int _status = 0;
};
