/*
 * Runs a state machine over the body, one byte at a time, except for chunk data, which are moved
 * in whole runs. What must survive between calls is in the members, so a body may be cut at any
 * byte and decode() called again with the next piece. Once done or failed the decoder stays so:
 * later calls return 0 or -1 without reading input.
 */
#include "http/ChunkedDecoder.h"

#include <cstring>

#include "http/HttpParser.h"

namespace {

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Text in an extension or a trailer value: no control character but tab.
bool isTextChar(unsigned char c) {
  return c == '\t' || (c >= 0x20 && c != 0x7f);
}

// Significant hex digits of a size: 15 hold more than any body limit.
constexpr size_t kMaxSizeDigits = 15;

}  // namespace

// Makes the failure final and returns -1, so that decode() can leave any state in one statement.
// Data already counted in *produced stay counted.
ssize_t ChunkedDecoder::fail(int status) {
  _state = kFailed;
  _status = status;
  return -1;
}

// "5\r\nhello\r\n0\r\n\r\n" in one piece returns 15 with *produced 5. Cut after "he", the first
// call returns -2 with *produced 2, and _remaining keeps 3 for the next.
ssize_t ChunkedDecoder::decode(const char* input, size_t length, char* output,
                               size_t* produced) {
  *produced = 0;
  if (_state == kFailed) return -1;
  if (_state == kDone) return 0;
  size_t i = 0;
  while (i < length) {
    if (_state == kData) {
      uint64_t available = length - i;
      size_t n =
          static_cast<size_t>(_remaining < available ? _remaining : available);
      // When decoding in place the two are equal only if the call began inside chunk data; after a
      // size line output lags behind, and the ranges may overlap, hence memmove.
      if (output + *produced != input + i) {
        memmove(output + *produced, input + i, n);
      }
      *produced += n;
      i += n;
      _remaining -= n;
      if (_remaining == 0) _state = kDataCr;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(input[i++]);
    switch (_state) {
      case kSize: {
        if (++_lineBytes > kMaxLine) return fail(400);
        int digit = hexValue(c);
        if (digit >= 0) {
          _anyDigit = true;
          // Leading zeros count towards kMaxLine but not towards the digits, so "0005" is 5.
          if (_size == 0 && digit == 0) break;  // a leading zero
          if (++_digits > kMaxSizeDigits) return fail(413);
          _size = _size * 16 + static_cast<uint64_t>(digit);
          // Fifteen hex digits are 60 bits, so _size cannot overflow. Each chunk passed this test,
          // so _total never exceeds _maxBody and the subtraction cannot wrap: with a limit of 10
          // and 8 bytes begun, a size of 3 is refused before its data.
          if (_size > _maxBody - _total) return fail(413);
          break;
        }
        if (!_anyDigit) return fail(400);
        if (c == ' ' || c == '\t') {
          _state = kSizeRest;
        } else if (c == ';') {
          _state = kExtension;
        } else if (c == '\r') {
          _state = kSizeLf;
        } else {
          return fail(400);
        }
        break;
      }
      case kSizeRest:
        if (++_lineBytes > kMaxLine) return fail(400);
        if (c == ';') {
          _state = kExtension;
        } else if (c != ' ' && c != '\t') {
          return fail(400);
        }
        break;
      case kExtension:
        if (++_lineBytes > kMaxLine) return fail(400);
        if (c == '\r') {
          _state = kSizeLf;
        } else if (!isTextChar(c)) {
          return fail(400);
        }
        break;
      case kSizeLf:
        if (c != '\n') return fail(400);
        if (_size == 0) {
          _state = kTrailerStart;
        } else {
          // The whole chunk is counted as soon as its size line ends; total() takes _remaining off
          // again.
          _total += _size;
          _remaining = _size;
          _state = kData;
        }
        _size = 0;
        _digits = 0;
        _lineBytes = 0;
        _anyDigit = false;
        break;
      case kDataCr:
        if (c != '\r') return fail(400);
        _state = kDataLf;
        break;
      case kDataLf:
        if (c != '\n') return fail(400);
        _state = kSize;
        break;
      case kTrailerStart:
      case kTrailerName:
      case kTrailerValue:
      case kTrailerLf:
      case kFinalLf:
        // One count for the whole section, final empty line included, and never reset between
        // lines, so many short trailers are bounded like one long one.
        if (++_trailerBytes > kMaxTrailers) return fail(400);
        if (_state == kTrailerStart) {
          if (c == '\r') {
            _state = kFinalLf;
          } else if (isTokenChar(c)) {
            _state = kTrailerName;
          } else {
            return fail(400);
          }
        } else if (_state == kTrailerName) {
          if (c == ':') {
            _state = kTrailerValue;
          } else if (!isTokenChar(c)) {
            return fail(400);
          }
        } else if (_state == kTrailerValue) {
          if (c == '\r') {
            _state = kTrailerLf;
          } else if (!isTextChar(c)) {
            return fail(400);
          }
        } else if (_state == kTrailerLf) {
          if (c != '\n') return fail(400);
          _state = kTrailerStart;
        } else {
          if (c != '\n') return fail(400);
          _state = kDone;
          return static_cast<ssize_t>(i);
        }
        break;
      case kData:
      case kDone:
      case kFailed:
        break;
    }
  }
  return -2;
}
