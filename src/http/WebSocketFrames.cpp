/*
 * Reads and writes the server's side of WebSocket: the handshake key, the compression agreement,
 * frame heads, masking and message compression. agreeDeflate promises that neither side carries
 * its compression window over to the next message, and the inflater and deflater keep to that by
 * resetting their stream for each one. Frame heads and payloads are handled apart, so a payload
 * can be unmasked piece by piece. The zlib streams are set up at first use and freed by the
 * destructors.
 */
#include "http/WebSocketFrames.h"

#include <cstring>

#include "base/TextCodecs.h"
#include "http/HttpParser.h"
#include "http/HttpText.h"
#include "tls/Tls.h"

namespace {

// Fixed by the WebSocket protocol: the client does the same computation, so with another value it
// would reject the handshake.
const char kAcceptGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// The -1 tells the caller the connection is beyond repair, and closeCode which code to close with;
// a -2 leaves closeCode alone.
ssize_t refuse(FrameHead* head, uint16_t code) {
  head->closeCode = code;
  return -1;
}

// A window size parameter's value: 8 to 15, or -1.
int windowBits(const char* text, size_t length) {
  // The value may be a quoted string, so "12" with quotes reads the same as 12. Leading zeros are
  // refused, as two digits must start with 1.
  if (length >= 2 && text[0] == '"' && text[length - 1] == '"') {
    ++text;
    length -= 2;
  }
  if (length == 1 && text[0] >= '8' && text[0] <= '9') return text[0] - '0';
  if (length == 2 && text[0] == '1' && text[1] >= '0' && text[1] <= '5')
    return 10 + text[1] - '0';
  return -1;
}

// One offer: "permessage-deflate" and its parameters; false when the
// server cannot take it.
bool readOffer(const char* offer, size_t length, DeflateAgreement* out) {
  size_t i = 0;
  bool first = true;
  // One flag for each known parameter, indexed by which, so a parameter given twice makes the
  // offer unacceptable.
  bool seen[4] = {false, false, false, false};
  int serverBits = 15;
  bool serverBitsAsked = false;
  while (i <= length) {
    size_t end = i;
    while (end < length && offer[end] != ';') ++end;
    const char* item = offer + i;
    size_t itemLength = end - i;
    trimOws(&item, &itemLength);
    i = end + 1;
    if (first) {
      if (!equalsLower(item, itemLength, "permessage-deflate")) return false;
      first = false;
      continue;
    }
    const char* eq = static_cast<const char*>(memchr(item, '=', itemLength));
    const char* name = item;
    size_t nameLength =
        eq != nullptr ? static_cast<size_t>(eq - item) : itemLength;
    const char* value = eq != nullptr ? eq + 1 : nullptr;
    size_t valueLength = eq != nullptr ? itemLength - nameLength - 1 : 0;
    trimOws(&name, &nameLength);
    if (value != nullptr) trimOws(&value, &valueLength);
    int which;
    if (equalsLower(name, nameLength, "server_no_context_takeover")) {
      which = 0;
      if (value != nullptr) return false;
    } else if (equalsLower(name, nameLength, "client_no_context_takeover")) {
      which = 1;
      if (value != nullptr) return false;
    } else if (equalsLower(name, nameLength, "server_max_window_bits")) {
      which = 2;
      if (value == nullptr) return false;
      serverBits = windowBits(value, valueLength);
      // zlib's raw deflate has no 256-byte window: an offer of 8 is not met.
      if (serverBits < 9) return false;
      serverBitsAsked = true;
    } else if (equalsLower(name, nameLength, "client_max_window_bits")) {
      which = 3;
      // The client's window size is checked but neither stored nor answered: the inflater uses the
      // largest window, which also reads data made with a smaller one.
      if (value != nullptr && windowBits(value, valueLength) < 0) return false;
    } else {
      return false;
    }
    if (seen[which]) return false;
    seen[which] = true;
  }
  if (first) return false;
  out->agreed = true;
  out->serverWindowBits = serverBits;
  // Both takeover parameters are stated even if the client named neither. MessageInflater and
  // MessageDeflater depend on them, since they reset between messages.
  out->answer =
      "permessage-deflate; server_no_context_takeover; "
      "client_no_context_takeover";
  // The size is confirmed only when it was asked for: an offer with server_max_window_bits=12 gets
  // the same in the answer, any other runs at 15 without mention.
  if (serverBitsAsked)
    out->answer += "; server_max_window_bits=" + std::to_string(serverBits);
  return true;
}

}  // namespace

// Returns the size of the head, -2 for too few bytes or -1 with closeCode set. The bytes 0x81 0x85
// mean a final text frame, masked, with 5 bytes of payload; the head is then 6 bytes with its
// mask. The mask and length fields are filled in only on success, and the first two bytes are
// judged before more are waited for.
ssize_t parseFrameHead(const char* buffer, size_t length, bool deflate,
                       uint64_t maxPayload, FrameHead* head) {
  if (length < 2) return -2;
  const unsigned char* b = reinterpret_cast<const unsigned char*>(buffer);
  head->fin = (b[0] & 0x80) != 0;
  head->compressed = (b[0] & 0x40) != 0;
  head->opcode = b[0] & 0x0f;
  bool control = (head->opcode & 0x08) != 0;
  // These two reserved bits belong to no extension agreed to here; the third, 0x40, marks
  // compression.
  if ((b[0] & 0x30) != 0) return refuse(head, kWsProtocolError);
  if (head->opcode != kWsContinuation && head->opcode != kWsText &&
      head->opcode != kWsBinary && head->opcode != kWsClose &&
      head->opcode != kWsPing && head->opcode != kWsPong) {
    return refuse(head, kWsProtocolError);
  }
  // Compression is marked on the first frame of a data message only, so a continuation or control
  // frame must not have the bit.
  if (head->compressed &&
      (!deflate || control || head->opcode == kWsContinuation)) {
    return refuse(head, kWsProtocolError);
  }
  if ((b[1] & 0x80) == 0)
    return refuse(head, kWsProtocolError);  // a client always masks
  uint64_t size = b[1] & 0x7f;
  // Control frames may come between the frames of a message, so they must be whole and short; 125
  // also rules out the two longer length forms.
  if (control && (!head->fin || size > 125))
    return refuse(head, kWsProtocolError);
  size_t at = 2;
  if (size == 126) {
    if (length < 4) return -2;
    size = (static_cast<uint64_t>(b[2]) << 8) | b[3];
    // A length must use its shortest form, so 126 is the least here and 65536 the least in the
    // 8-byte form.
    if (size < 126) return refuse(head, kWsProtocolError);
    at = 4;
  } else if (size == 127) {
    if (length < 10) return -2;
    size = 0;
    for (int i = 0; i < 8; ++i) size = (size << 8) | b[2 + i];
    if ((size >> 63) != 0 || size < 65536)
      return refuse(head, kWsProtocolError);
    at = 10;
  }
  // Judged by the announced length, before any payload has arrived. Control frames are exempt
  // because they are already held to 125 bytes.
  if (size > maxPayload && !control) return refuse(head, kWsTooBig);
  if (length < at + 4) return -2;
  memcpy(head->mask, b + at, 4);
  head->length = size;
  return static_cast<ssize_t>(at + 4);
}

// The offset is the place of data[0] within the whole payload, which keeps the mask in step across
// pieces. With an offset of 5, the first three bytes take mask[1], mask[2] and mask[3], and the
// word loop then starts at mask[0].
void unmaskPayload(char* data, size_t length, const uint8_t mask[4],
                   uint64_t offset) {
  size_t i = 0;
  unsigned shift = static_cast<unsigned>(offset & 3);
  // Whole words once aligned with the mask.
  for (; i < length && ((offset + i) & 3) != 0; ++i)
    data[i] ^= static_cast<char>(mask[(shift + i) & 3]);
  if (i + 8 <= length) {
    uint8_t rotated[8];
    for (int k = 0; k < 8; ++k) rotated[k] = mask[k & 3];
    uint64_t word;
    // The word and the data are both copied in memory order, so the result does not depend on the
    // byte order, and data need not be aligned.
    memcpy(&word, rotated, 8);
    for (; i + 8 <= length; i += 8) {
      uint64_t value;
      memcpy(&value, data + i, 8);
      value ^= word;
      memcpy(data + i, &value, 8);
    }
  }
  for (; i < length; ++i) data[i] ^= static_cast<char>(mask[(offset + i) & 3]);
}

// Writes no mask, as a server's frames go unmasked, and picks the shortest length form, as
// parseFrameHead demands of its peer. A length of 300 (0x012c) becomes 126, 0x01, 0x2c.
void appendFrameHead(std::string* out, uint8_t opcode, bool fin,
                     bool compressed, uint64_t length) {
  char head[10];
  head[0] =
      static_cast<char>((fin ? 0x80 : 0) | (compressed ? 0x40 : 0) | opcode);
  size_t size;
  if (length < 126) {
    head[1] = static_cast<char>(length);
    size = 2;
  } else if (length < 65536) {
    head[1] = 126;
    head[2] = static_cast<char>(length >> 8);
    head[3] = static_cast<char>(length);
    size = 4;
  } else {
    head[1] = 127;
    for (int i = 0; i < 8; ++i)
      head[2 + i] = static_cast<char>(length >> (56 - 8 * i));
    size = 10;
  }
  out->append(head, size);
}

// Returns an empty string for a key that is not 16 bytes in base64, which always takes 24
// characters. The decoding is only a check: the hash is taken over the key's text as sent, joined
// with the GUID.
std::string acceptKey(const char* key, size_t length) {
  std::u16string text(key, key + length);
  std::string bytes;
  if (length != 24 || !decodeBase64(text.data(), text.size(), &bytes) ||
      bytes.size() != 16) {
    return std::string();
  }
  std::string joined(key, length);
  joined += kAcceptGuid;
  unsigned char digest[20];
  if (!sha1Digest(joined.data(), joined.size(), digest)) return std::string();
  std::string accept;
  encodeBase64(digest, sizeof digest, &accept);
  return accept;
}

bool isValidCloseCode(uint16_t code) {
  // Leaves out 1004 to 1006, which are reserved and must not appear in a close frame, and the
  // ranges not open to endpoints here, 1012 to 2999 among them.
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) ||
         (code >= 3000 && code <= 4999);
}

// Takes the first offer that can be met, in the client's order. In "permessage-deflate;
// server_max_window_bits=8, permessage-deflate" the first is declined and the second agreed to. If
// none fits, agreed keeps its default and no compression is used.
DeflateAgreement agreeDeflate(const char* offers, size_t length) {
  DeflateAgreement agreement;
  size_t i = 0;
  while (i < length) {
    size_t end = i;
    while (end < length && offers[end] != ',') ++end;
    if (readOffer(offers + i, end - i, &agreement)) return agreement;
    agreement = DeflateAgreement();
    i = end + 1;
  }
  return agreement;
}

MessageInflater::~MessageInflater() {
  // The stream is set up only by the first message, and inflateEnd must not see one that never
  // was.
  if (_started) inflateEnd(&_stream);
}

MessageInflater::Result MessageInflater::inflate(const char* data,
                                                 size_t length, uint64_t limit,
                                                 std::string* out) {
  if (!_started) {
    memset(&_stream, 0, sizeof _stream);
    // The minus sign selects raw deflate, without zlib's header and checksum; 15 is the largest
    // window.
    if (inflateInit2(&_stream, -15) != Z_OK) return kCorrupt;
    _started = true;
  } else {
    // Keeps the allocated memory but forgets the last message, as client_no_context_takeover
    // allows.
    inflateReset(&_stream);
  }
  // The sender cuts these four bytes off the end of each message. Feeding them as a second part
  // completes the data without copying the message.
  static const unsigned char kTail[4] = {0x00, 0x00, 0xff, 0xff};
  out->clear();
  for (int part = 0; part < 2; ++part) {
    _stream.next_in = part == 0
                          ? reinterpret_cast<Bytef*>(const_cast<char*>(data))
                          : const_cast<Bytef*>(kTail);
    _stream.avail_in = part == 0 ? static_cast<uInt>(length) : 4;
    while (_stream.avail_in > 0) {
      size_t at = out->size();
      size_t room = 65536;
      // Room goes one byte past the limit, so a message of exactly limit bytes can be told from a
      // longer one. With a limit of 100, at most 101 bytes are ever unpacked, however far the
      // input would expand.
      if (at + room > limit + 1) room = static_cast<size_t>(limit + 1 - at);
      if (room == 0) return kTooBig;
      out->resize(at + room);
      _stream.next_out = reinterpret_cast<Bytef*>(&(*out)[at]);
      _stream.avail_out = static_cast<uInt>(room);
      int result = ::inflate(&_stream, Z_SYNC_FLUSH);
      out->resize(at + room - _stream.avail_out);
      if (out->size() > limit) return kTooBig;
      if (result == Z_STREAM_END) break;
      if (result != Z_OK && result != Z_BUF_ERROR) return kCorrupt;
      // No progress although there is room means this part has nothing more to give; with the
      // output full, another round gets new room.
      if (result == Z_BUF_ERROR && _stream.avail_out != 0) break;
    }
  }
  return kInflated;
}

MessageDeflater::~MessageDeflater() {
  if (_started) deflateEnd(&_stream);
}

bool MessageDeflater::deflate(const char* data, size_t length,
                              std::string* out) {
  if (!_started) {
    memset(&_stream, 0, sizeof _stream);
    // A negative window size again means raw deflate. The size must not exceed the one agreed to,
    // or the client may lack the history needed to unpack.
    if (deflateInit2(&_stream, 6, Z_DEFLATED, -_windowBits, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
      return false;
    }
    _started = true;
  } else if (deflateReset(&_stream) != Z_OK) {
    return false;
  }
  out->clear();
  _stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  _stream.avail_in = static_cast<uInt>(length);
  for (;;) {
    size_t at = out->size();
    // The bound usually lets one round do; the extra bytes leave space for the flush marker.
    size_t room = deflateBound(&_stream, _stream.avail_in) + 16;
    out->resize(at + room);
    _stream.next_out = reinterpret_cast<Bytef*>(&(*out)[at]);
    _stream.avail_out = static_cast<uInt>(room);
    int result = ::deflate(&_stream, Z_SYNC_FLUSH);
    out->resize(at + room - _stream.avail_out);
    if (result != Z_OK && result != Z_BUF_ERROR) return false;
    // A full output may mean that bytes are still held back, so the loop ends only when the input
    // is used up and room is left. A further round with nothing to do gives Z_BUF_ERROR, which is
    // therefore no failure.
    if (_stream.avail_in == 0 && _stream.avail_out != 0) break;
  }
  // The flush ends with 00 00 ff ff, which the receiver puts back.
  if (out->size() < 4 ||
      out->compare(out->size() - 4, 4, std::string("\0\0\xff\xff", 4)) != 0) {
    return false;
  }
  out->resize(out->size() - 4);
  return true;
}
