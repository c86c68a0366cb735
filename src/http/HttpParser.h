// The request head parser: a pure function over a byte buffer, with the
// limits given by the caller and the answer to a refused head as a status.
//
// A head is the request line, the header lines and an empty line. Lines end
// with CRLF or a bare LF; a CR anywhere else refuses the head. Up to four
// empty lines before the request line are skipped (a client may send one
// after a body); a fifth refuses it.
// What the parser checks, in the order the answers are given:
//   request line  exactly "method SP target SP version"; the method a token
//                 of at most kMaxMethod characters (501 beyond), the target
//                 of visible ASCII (414 over the limit, as soon as that many
//                 bytes of it have arrived), "*" only for OPTIONS, the
//                 version HTTP/1.0 or HTTP/1.1 to HTTP/1.9 (served as 1.1;
//                 other HTTP/x.y: 505)
//   header lines  a token name followed at once by ":" (so a space before
//                 the colon and folded lines are refused), a value of
//                 visible characters, spaces and tabs (no NUL, no control
//                 character); more lines than the limit or a longer line:
//                 431
//   framing       Content-Length only as digits, in one header; a
//                 Transfer-Encoding list whose one "chunked" is last and
//                 bare (no parameters), never with Content-Length, never in
//                 HTTP/1.0; other codings before it: 501
//   Host          one in HTTP/1.1, at most one in HTTP/1.0, each a host with
//                 an optional port
//   Expect        only 100-continue (417)
// The head as a whole is limited in size (431, or 414 when its target is
// what is too long).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct HttpHeadLimits {
  size_t maxHeadSize = 65536;   // bytes from the request line to the end
  size_t maxHeaders = 200;      // header lines
  size_t maxTargetSize = 8192;  // bytes of the request target
  size_t maxLineSize = 65536;   // bytes of one header line
};

// A header as it stands in the buffer: the name as sent (not folded to
// lower case) and the value without the spaces around it.
struct HttpHeader {
  const char* name;
  size_t nameLength;
  const char* value;
  size_t valueLength;
};

enum class BodyFraming : uint8_t {
  kNone,     // no body
  kLength,   // contentLength bytes
  kChunked,  // chunked transfer coding
};

// Headers whose meaning the server acts on, by index into the parser's
// names (kOther for the rest).
enum class KnownHeader : uint8_t {
  kOther,
  kHost,
  kContentLength,
  kTransferEncoding,
  kConnection,
  kExpect,
  kUpgrade,
};

struct HttpRequestHead {
  // In: room for this many headers (at least maxHeaders of the limits).
  HttpHeader* headers = nullptr;
  size_t headerCapacity = 0;

  // Out, on success: pointers into the parsed buffer.
  const char* method = nullptr;
  size_t methodLength = 0;
  const char* target = nullptr;
  size_t targetLength = 0;
  int minorVersion = 1;  // 0 or 1 (1.2 to 1.9 read as 1)
  size_t headerCount = 0;
  BodyFraming framing = BodyFraming::kNone;
  uint64_t contentLength = 0;  // UINT64_MAX: more digits than fit
  bool keepAlive = true;       // by version and Connection
  bool expectContinue = false;
  bool connectionUpgrade = false;  // "upgrade" among Connection's tokens
  // The Upgrade header's value, or null.
  const char* upgrade = nullptr;
  size_t upgradeLength = 0;

  // Out, on failure: the status to answer with (400, 414, 431, 417, 501,
  // 505).
  int status = 0;
};

// The longest method taken; a longer one is answered 501.
constexpr size_t kMaxMethod = 32;

// Parses the request head at the start of buffer[0, length). Returns the
// number of bytes consumed if successful, -2 if the request is partial, -1
// if it failed (head->status then says the answer). lastLength is the
// length of the buffer when the same head was last found partial (0 the
// first time): only what came since is searched for the head's end, so
// feeding a head byte by byte costs time linear in its size.
ssize_t parseRequestHead(const char* buffer, size_t length, size_t lastLength,
                         const HttpHeadLimits& limits, HttpRequestHead* head);

// Whether c may appear in a token (method, header name, coding).
bool isTokenChar(unsigned char c);

// Whether text is a host with an optional port as a Host header holds it:
// an IP literal in brackets or a registered name (percent escapes
// allowed), then ":" and digits; empty is allowed.
bool isHostValue(const char* text, size_t length);

// ASCII case-insensitive comparison of text[0, length) with a lower-case
// NUL-terminated word.
bool equalsLower(const char* text, size_t length, const char* word);
