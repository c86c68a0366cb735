// WebSocket framing on the server's side: the heads of frames clients send
// (always masked), the frames the server writes (never masked), the
// handshake's accept key, the permessage-deflate offer and messages
// inflated and deflated. Pure functions and small classes over bytes.
//
// A frame: byte 0 holds FIN, RSV1-3 and the opcode; byte 1 the MASK bit
// and a 7-bit length, 126 (a 16-bit length follows) or 127 (64 bits);
// then the 4-byte mask and the payload. Lengths must use the shortest
// form; control frames (close, ping, pong) are final and carry at most 125
// bytes; RSV1 marks a compressed message on its first frame, and only when
// permessage-deflate was agreed.
#pragma once

#include <sys/types.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

enum WebSocketOpcode : uint8_t {
  kWsContinuation = 0,
  kWsText = 1,
  kWsBinary = 2,
  kWsClose = 8,
  kWsPing = 9,
  kWsPong = 10,
};

// Close codes the server sends for what it refuses.
constexpr uint16_t kWsNormal = 1000;
constexpr uint16_t kWsGoingAway = 1001;
constexpr uint16_t kWsProtocolError = 1002;
constexpr uint16_t kWsNoStatus = 1005;
constexpr uint16_t kWsAbnormal = 1006;
constexpr uint16_t kWsInvalidData = 1007;
constexpr uint16_t kWsTooBig = 1009;
constexpr uint16_t kWsInternalError = 1011;

struct FrameHead {
  bool fin = false;
  bool compressed = false;  // RSV1
  uint8_t opcode = 0;
  uint64_t length = 0;
  uint8_t mask[4] = {0, 0, 0, 0};
  // On failure: the code to close with.
  uint16_t closeCode = 0;
};

// The most bytes a client frame's head takes.
constexpr size_t kMaxFrameHead = 14;

// Parses the head of a client's frame at the start of buffer[0, length).
// Returns the number of bytes consumed if successful, -2 if the head is
// partial, -1 if it failed (head->closeCode: 1002 for a malformed frame,
// 1009 for a payload over maxPayload). deflate: permessage-deflate was
// agreed (RSV1 allowed on data frames).
ssize_t parseFrameHead(const char* buffer, size_t length, bool deflate,
                       uint64_t maxPayload, FrameHead* head);

// Unmasks data in place: its first byte is byte `offset` of the payload.
void unmaskPayload(char* data, size_t length, const uint8_t mask[4],
                   uint64_t offset);

// Appends the head of a server frame.
void appendFrameHead(std::string* out, uint8_t opcode, bool fin,
                     bool compressed, uint64_t length);

// Sec-WebSocket-Accept for a Sec-WebSocket-Key; empty when the key is not
// the base64 of 16 bytes.
std::string acceptKey(const char* key, size_t length);

// Codes a close frame may carry (1000-1003, 1007-1011, 3000-4999).
bool isValidCloseCode(uint16_t code);

// The answer to a client's Sec-WebSocket-Extensions: the first
// permessage-deflate offer the server can take, answered with no context
// kept between messages on either side (so the state of a connection is
// one message's); empty when there is none.
struct DeflateAgreement {
  bool agreed = false;
  int serverWindowBits = 15;
  std::string answer;  // the Sec-WebSocket-Extensions value
};
DeflateAgreement agreeDeflate(const char* offers, size_t length);

// Inflates one compressed message, no more than limit bytes of it.
class MessageInflater {
 public:
  MessageInflater() = default;
  ~MessageInflater();
  MessageInflater(const MessageInflater&) = delete;
  MessageInflater& operator=(const MessageInflater&) = delete;

  enum Result { kInflated, kTooBig, kCorrupt };
  // The message's payload (without the four bytes the sender took off its
  // end) into *out.
  Result inflate(const char* data, size_t length, uint64_t limit,
                 std::string* out);

 private:
  z_stream _stream;
  bool _started = false;
};

// Deflates one message at a time, each on its own (no context kept).
class MessageDeflater {
 public:
  explicit MessageDeflater(int windowBits) : _windowBits(windowBits) {}
  ~MessageDeflater();
  MessageDeflater(const MessageDeflater&) = delete;
  MessageDeflater& operator=(const MessageDeflater&) = delete;

  // The payload of a compressed message (the final four bytes of the
  // flush taken off); false when the library failed.
  bool deflate(const char* data, size_t length, std::string* out);

 private:
  int _windowBits;
  z_stream _stream;
  bool _started = false;
};
