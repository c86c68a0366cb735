// WebSocket framing: frame heads of clients in a table with every
// truncation of the good ones, the accept key of the protocol's example,
// unmasking from any offset, permessage-deflate offers, and messages
// deflated and inflated within a limit.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "http/WebSocketFrames.h"

namespace {

// The bytes come in as unsigned char so that values above 0x7f, such as 0x81, can be written
// plainly. The rest holds the extended length and the mask; where it contains zero bytes, the
// caller must build it with an explicit size, or it would end at the first zero.
std::string head(unsigned char b0, unsigned char b1,
                 const std::string& rest = "") {
  std::string out;
  out += static_cast<char>(b0);
  out += static_cast<char>(b1);
  return out + rest;
}

// Four different bytes, so that a mask copied from the wrong offset or in the wrong order fails
// the memcmp below.
const std::string kMask("\x01\x02\x03\x04", 4);

TEST(WebSocketFrames, Heads) {
  // Traced for the second case: 0xfe is the mask bit plus 126, so two big-endian length bytes
  // follow, 01 00 = 256, and the head takes 2 + 2 + 4 = 8 bytes.
  struct {
    std::string bytes;
    bool deflate;
    ssize_t result;   // the head's length, or -1
    uint64_t length;  // the payload's, or the close code on -1
  } cases[] = {
      {head(0x81, 0x85, kMask), false, 6, 5},
      {head(0x82, 0xfe, std::string("\x01\x00", 2) + kMask), false, 8, 256},
      {head(0x82, 0xff,
            std::string("\x00\x00\x00\x00\x00\x01\x00\x00", 8) + kMask),
       false, 14, 65536},
      {head(0x01, 0x80, kMask), false, 6, 0},
      {head(0x89, 0xfd, kMask), false, 6, 125},
      {head(0xc1, 0x81, kMask), true, 6, 1},
      {head(0x81, 0x05), false, -1, 1002},         // not masked
      {head(0xc1, 0x81, kMask), false, -1, 1002},  // RSV1 without deflate
      {head(0xa1, 0x81, kMask), true, -1, 1002},   // RSV2
      {head(0xc0, 0x81, kMask), true, -1, 1002},   // RSV1 on a continuation
      {head(0xc9, 0x81, kMask), true, -1, 1002},   // RSV1 on a ping
      {head(0x83, 0x80, kMask), false, -1, 1002},  // opcode 3
      {head(0x8b, 0x80, kMask), false, -1, 1002},  // opcode 11
      {head(0x09, 0x80, kMask), false, -1, 1002},  // a fragmented ping
      {head(0x88, 0xfe, std::string("\x00\x7e", 2) + kMask), false, -1,
       1002},  // a long close
      {head(0x82, 0xfe, std::string("\x00\x7d", 2) + kMask), false, -1,
       1002},  // not shortest
      {head(0x82, 0xff, std::string("\x00\x00\x00\x00\x00\x00\xff\xff", 8)),
       false, -1, 1002},
      {head(0x82, 0xff, std::string("\x80\x00\x00\x00\x00\x00\x00\x00", 8)),
       false, -1, 1002},
      {head(0x82, 0xff,
            std::string("\x00\x00\x00\x00\x00\x10\x00\x01", 8) + kMask),
       false, -1, 1009},
  };
  for (const auto& c : cases) {
    FrameHead frame;
    // The limit is 1 << 20 = 1048576 bytes. The last case announces 0x100001, one byte more, and
    // so gets 1009 (too big) instead of the protocol error 1002.
    ssize_t result = parseFrameHead(c.bytes.data(), c.bytes.size(), c.deflate,
                                    1 << 20, &frame);
    EXPECT_EQ(result, c.result) << testing::PrintToString(c.bytes);
    EXPECT_EQ(result < 0 ? frame.closeCode : frame.length, c.length);
    // Refused heads skip the truncation check: two of them carry no mask bytes, since the length
    // alone already condemns them.
    if (result < 0) continue;
    EXPECT_EQ(memcmp(frame.mask, kMask.data(), 4), 0);
    // Each proper prefix of a good head must give -2, which asks for more bytes and is distinct
    // from the refusal -1. This loop reuses frame, so it has to follow the checks of its fields.
    for (ssize_t n = 0; n < result; ++n) {
      ASSERT_EQ(parseFrameHead(c.bytes.data(), n, c.deflate, 1 << 20, &frame),
                -2)
          << n;
    }
  }
}

TEST(WebSocketFrames, AcceptKeyAndMasks) {
  const char* key = "dGhlIHNhbXBsZSBub25jZQ==";
  // A refused key gives an empty string. The third key has the right length of 24, but ends in a
  // character outside base64.
  EXPECT_EQ(acceptKey(key, strlen(key)), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(acceptKey("short", 5), "");
  EXPECT_EQ(acceptKey("dGhlIHNhbXBsZSBub25jZQ=!", 24), "");
  const uint8_t mask[4] = {0x11, 0x22, 0x33, 0x44};
  std::string plain;
  for (int i = 0; i < 100; ++i) plain += static_cast<char>(i);
  std::string masked = plain;
  // The reference masking, byte by byte: i & 3 walks the four mask bytes in turn.
  for (size_t i = 0; i < masked.size(); ++i)
    masked[i] ^= static_cast<char>(mask[i & 3]);
  // Unmasked in pieces cut anywhere, the offsets carried along.
  for (size_t cut = 0; cut <= masked.size(); ++cut) {
    std::string copy = masked;
    unmaskPayload(&copy[0], cut, mask, 0);
    // The last argument is how many payload bytes went before, which sets the place in the mask:
    // with cut = 5 this piece begins at mask[1]. At cut = 100 the piece is empty and points at the
    // string's terminator.
    unmaskPayload(&copy[cut], copy.size() - cut, mask, cut);
    ASSERT_EQ(copy, plain) << cut;
  }
  std::string out;
  appendFrameHead(&out, kWsText, true, false, 5);
  EXPECT_EQ(out, std::string("\x81\x05", 2));
  out.clear();
  // 0xc2 is the final bit 0x80, the compressed bit 0x40 and opcode 2; 0x7e announces a two-byte
  // length, 300 = 0x012c. Heads written here have no mask bit and no mask.
  appendFrameHead(&out, kWsBinary, true, true, 300);
  EXPECT_EQ(out, std::string("\xc2\x7e\x01\x2c", 4));
  out.clear();
  appendFrameHead(&out, kWsBinary, false, false, 70000);
  EXPECT_EQ(out, std::string("\x02\x7f\x00\x00\x00\x00\x00\x01\x11\x70", 10));
  EXPECT_TRUE(isValidCloseCode(1000));
  EXPECT_TRUE(isValidCloseCode(4999));
  // The protocol reserves 1005 and 1006 for local reporting, so they may not appear in a close
  // frame.
  EXPECT_FALSE(isValidCloseCode(1005));
  EXPECT_FALSE(isValidCloseCode(1006));
  EXPECT_FALSE(isValidCloseCode(2000));
}

TEST(WebSocketFrames, DeflateOffers) {
  struct {
    const char* offer;
    const char* answer;  // "" when refused
  } cases[] = {
      {"permessage-deflate",
       "permessage-deflate; server_no_context_takeover; "
       "client_no_context_takeover"},
      {"permessage-deflate; client_max_window_bits",
       "permessage-deflate; server_no_context_takeover; "
       "client_no_context_takeover"},
      {"permessage-deflate; server_max_window_bits=10",
       "permessage-deflate; server_no_context_takeover; "
       "client_no_context_takeover; "
       "server_max_window_bits=10"},
      {"permessage-deflate; server_max_window_bits=8", ""},
      {"permessage-deflate; server_max_window_bits=8, permessage-deflate",
       "permessage-deflate; server_no_context_takeover; "
       "client_no_context_takeover"},
      {"permessage-deflate; unknown", ""},
      {"permessage-deflate; server_no_context_takeover; "
       "server_no_context_takeover",
       ""},
      {"permessage-deflate; server_no_context_takeover=1", ""},
      {"x-webkit-deflate-frame", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    // Offers are tried in order: a window of 8 bits is refused alone, yet the plain offer after
    // the comma is still accepted.
    DeflateAgreement agreement = agreeDeflate(c.offer, strlen(c.offer));
    EXPECT_EQ(agreement.answer, c.answer) << c.offer;
    EXPECT_EQ(agreement.agreed, c.answer[0] != '\0');
  }
}

TEST(WebSocketFrames, MessagesDeflatedAndInflated) {
  MessageDeflater deflater(15);
  MessageInflater inflater;
  std::string text;
  // Each piece is 11 bytes, so the text is 55000 bytes and must pack into fewer than 5500.
  for (int i = 0; i < 5000; ++i)
    text += "message " + std::to_string(i % 10) + "; ";
  for (int round = 0; round < 3; ++round) {  // each message stands alone
    std::string packed;
    ASSERT_TRUE(deflater.deflate(text.data(), text.size(), &packed));
    EXPECT_LT(packed.size(), text.size() / 10);
    std::string back;
    ASSERT_EQ(
        inflater.inflate(packed.data(), packed.size(), text.size(), &back),
        MessageInflater::kInflated);
    EXPECT_EQ(back, text);
    // The limit is inclusive: the exact size passed above, one byte less fails. The next round
    // then shows that the inflater still works after a refusal.
    ASSERT_EQ(
        inflater.inflate(packed.data(), packed.size(), text.size() - 1, &back),
        MessageInflater::kTooBig);
  }
  // In the first byte the low bit marks a final block and the next two, both set, name a block
  // type that DEFLATE reserves.
  std::string garbage = "\xff\xff\xff\xff";
  std::string back;
  EXPECT_EQ(inflater.inflate(garbage.data(), garbage.size(), 1000, &back),
            MessageInflater::kCorrupt);
}

}  // namespace
