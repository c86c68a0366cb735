// The request head parser (see HttpParser.h for the rules).
//
// One pass over the head, each check made at the byte where its fault
// stands, so a head fed in pieces is refused with the same status as the
// whole head would be: while the head is partial, only the method and the
// target (the first things on the wire) and the total size are looked at.
#include "http/HttpParser.h"

#include <cstring>

#include "http/HttpText.h"

namespace {

struct CharTable {
  bool token[256] = {};
  bool hostName[256] = {};
  bool hex[256] = {};
};

constexpr CharTable makeTable() {
  CharTable table;
  const char* extra = "!#$%&'*+-.^_`|~";
  for (int c = '0'; c <= '9'; ++c) table.token[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table.token[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table.token[c] = true;
  for (const char* p = extra; *p != '\0'; ++p) {
    table.token[static_cast<unsigned char>(*p)] = true;
  }
  // A registered name's characters: unreserved and sub-delims.
  const char* name = "-._~!$&'()*+,;=";
  for (int c = '0'; c <= '9'; ++c) table.hostName[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table.hostName[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table.hostName[c] = true;
  table.hostName[static_cast<unsigned char>('_')] = true;
  for (const char* p = name; *p != '\0'; ++p) {
    table.hostName[static_cast<unsigned char>(*p)] = true;
  }
  for (int c = '0'; c <= '9'; ++c) table.hex[c] = true;
  for (int c = 'a'; c <= 'f'; ++c) table.hex[c] = true;
  for (int c = 'A'; c <= 'F'; ++c) table.hex[c] = true;
  return table;
}

constexpr CharTable kChars = makeTable();

unsigned char at(const char* p) { return static_cast<unsigned char>(*p); }

// A value byte: visible, a space or a tab, or any byte above 127 (text in
// some other encoding is passed on as it is).
bool isValueChar(unsigned char c) {
  return c == '\t' || (c >= 0x20 && c != 0x7f);
}

unsigned char lower(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c;
}

// The most empty lines skipped before a request line (a client may send
// one after a body); more refuse the request.
constexpr int kMaxBlankLines = 4;

// Skips the empty lines before a request line: the offset of its first
// byte, or length when the buffer ends in them (a CR alone at the end may
// still become one); -1 for too many.
ssize_t skipBlankLines(const char* buffer, size_t length) {
  size_t i = 0;
  for (int lines = 0; i < length; ++lines) {
    size_t next;
    if (buffer[i] == '\n') {
      next = i + 1;
    } else if (buffer[i] == '\r' && i + 1 < length && buffer[i + 1] == '\n') {
      next = i + 2;
    } else if (buffer[i] == '\r' && i + 1 == length) {
      return static_cast<ssize_t>(length);
    } else {
      break;
    }
    if (lines == kMaxBlankLines) return -1;
    i = next;
  }
  return static_cast<ssize_t>(i);
}

// The offset just past the empty line that ends the head, looking at line
// ends from `from` on; 0 when it has not arrived.
size_t findHeadEnd(const char* buffer, size_t from, size_t length) {
  size_t i = from;
  while (i < length) {
    const void* found = memchr(buffer + i, '\n', length - i);
    if (found == nullptr) return 0;
    size_t lf = static_cast<const char*>(found) - buffer;
    if (lf + 1 < length && buffer[lf + 1] == '\n') return lf + 2;
    if (lf + 2 < length && buffer[lf + 1] == '\r' && buffer[lf + 2] == '\n') {
      return lf + 3;
    }
    i = lf + 1;
  }
  return 0;
}

// The verdict on the start of the request line: the method and the target,
// as far as they have arrived.
enum class LineStart {
  kPartial,  // all good so far; more is needed
  kDone,     // both complete and good
  kFailed,   // *status says why
};

// One field of the request line that ends at a space: [from, *end) where
// the field may hold at most `most` bytes; the byte after that many is a
// fault (`tooLong`) whatever it is. Bytes before checkedUpTo passed an
// earlier call already and are only searched for the space.
LineStart scanField(const char* buffer, size_t from, size_t length, size_t most,
                    size_t checkedUpTo, bool (*good)(unsigned char),
                    int tooLong, size_t* end, int* status) {
  size_t window = length - from < most + 1 ? length - from : most + 1;
  const void* found = memchr(buffer + from, ' ', window);
  size_t stop = found != nullptr ? static_cast<const char*>(found) - buffer
                                 : from + window;
  size_t first = checkedUpTo > from ? checkedUpTo : from;
  size_t last = stop < from + most ? stop : from + most;
  for (size_t i = first; i < last; ++i) {
    if (!good(at(buffer + i))) {
      *status = 400;
      return LineStart::kFailed;
    }
  }
  if (found == nullptr) {
    if (window == most + 1) {
      *status = tooLong;
      return LineStart::kFailed;
    }
    return LineStart::kPartial;
  }
  if (stop == from) {
    *status = 400;
    return LineStart::kFailed;
  }
  *end = stop;
  return LineStart::kDone;
}

bool isMethodChar(unsigned char c) { return kChars.token[c]; }
bool isTargetChar(unsigned char c) { return c >= 0x21 && c <= 0x7e; }

LineStart scanLineStart(const char* buffer, size_t start, size_t length,
                        size_t checkedUpTo, const HttpHeadLimits& limits,
                        size_t* methodEnd, size_t* targetEnd, int* status) {
  LineStart method = scanField(buffer, start, length, kMaxMethod, checkedUpTo,
                               isMethodChar, 501, methodEnd, status);
  if (method != LineStart::kDone) return method;
  return scanField(buffer, *methodEnd + 1, length, limits.maxTargetSize,
                   checkedUpTo, isTargetChar, 414, targetEnd, status);
}

ssize_t fail(HttpRequestHead* head, int status) {
  head->status = status;
  return -1;
}

// Content-Length: digits and nothing else. UINT64_MAX for a count too large
// to hold (the body limit refuses it).
bool parseLength(const char* value, size_t length, uint64_t* out) {
  if (length == 0) return false;
  uint64_t n = 0;
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = at(value + i);
    if (c < '0' || c > '9') return false;
    if (n > (UINT64_MAX - 9) / 10) {
      n = UINT64_MAX;
    } else if (n != UINT64_MAX) {
      n = n * 10 + (c - '0');
    }
  }
  *out = n;
  return true;
}

// The codings of Transfer-Encoding headers, element by element.
struct Codings {
  bool chunked = false;    // "chunked" seen (it must then be the last)
  bool others = false;     // another coding before it
  bool malformed = false;  // a doubled or non-final chunked, bad syntax,
                           // or parameters on chunked
  size_t count = 0;
};

// Calls visit(a, b) for each comma-separated element of value, [a, b)
// being the element with its surrounding whitespace left out (empty
// elements are visited too, with a == b).
template <typename Visit>
void forEachListElement(const char* value, size_t length, Visit visit) {
  size_t i = 0;
  while (i <= length) {
    size_t end = i;
    while (end < length && value[end] != ',') ++end;
    size_t a = i;
    size_t b = end;
    while (a < b && isOws(value[a])) ++a;
    while (b > a && isOws(value[b - 1])) --b;
    visit(a, b);
    i = end + 1;
  }
}

// Adds one header's list: elements separated by commas (empty ones are
// allowed), each a token with optional parameters.
void addCodings(const char* value, size_t length, Codings* codings) {
  forEachListElement(value, length, [&](size_t a, size_t b) {
    if (a < b) {
      size_t name = a;
      while (name < b && kChars.token[at(value + name)]) ++name;
      size_t rest = name;
      while (rest < b && isOws(value[rest])) ++rest;
      if (name == a || (rest < b && value[rest] != ';')) {
        codings->malformed = true;
      } else if (codings->chunked) {
        // Nothing may follow chunked, chunked least of all.
        codings->malformed = true;
      } else if (equalsLower(value + a, name - a, "chunked")) {
        codings->chunked = true;
        if (rest < b) codings->malformed = true;
      } else {
        codings->others = true;
      }
      ++codings->count;
    }
  });
}

// The tokens of a Connection header that change what the server does.
void addConnectionTokens(const char* value, size_t length, bool* close,
                         bool* keepAlive, bool* upgrade) {
  forEachListElement(value, length, [&](size_t a, size_t b) {
    if (equalsLower(value + a, b - a, "close")) *close = true;
    if (equalsLower(value + a, b - a, "keep-alive")) *keepAlive = true;
    if (equalsLower(value + a, b - a, "upgrade")) *upgrade = true;
  });
}

KnownHeader knownHeader(const char* name, size_t length) {
  switch (length) {
    case 4:
      if (equalsLower(name, length, "host")) return KnownHeader::kHost;
      break;
    case 6:
      if (equalsLower(name, length, "expect")) return KnownHeader::kExpect;
      break;
    case 7:
      if (equalsLower(name, length, "upgrade")) return KnownHeader::kUpgrade;
      break;
    case 10:
      if (equalsLower(name, length, "connection")) {
        return KnownHeader::kConnection;
      }
      break;
    case 14:
      if (equalsLower(name, length, "content-length")) {
        return KnownHeader::kContentLength;
      }
      break;
    case 17:
      if (equalsLower(name, length, "transfer-encoding")) {
        return KnownHeader::kTransferEncoding;
      }
      break;
  }
  return KnownHeader::kOther;
}

}  // namespace

bool isTokenChar(unsigned char c) { return kChars.token[c]; }

bool equalsLower(const char* text, size_t length, const char* word) {
  size_t i = 0;
  for (; i < length; ++i) {
    if (word[i] == '\0' ||
        lower(at(text + i)) != static_cast<unsigned char>(word[i])) {
      return false;
    }
  }
  return word[i] == '\0';
}

bool isHostValue(const char* text, size_t length) {
  size_t i = 0;
  if (length > 0 && text[0] == '[') {
    const void* found = memchr(text, ']', length);
    if (found == nullptr) return false;
    size_t close = static_cast<const char*>(found) - text;
    if (close == 1) return false;
    bool plain = true;
    for (size_t k = 1; k < close; ++k) {
      unsigned char c = at(text + k);
      if (!kChars.hex[c] && c != ':' && c != '.') plain = false;
    }
    if (!plain) {
      // IPvFuture: "v", hex digits, ".", then unreserved, sub-delims or ":".
      size_t k = 1;
      if (text[k] != 'v' && text[k] != 'V') return false;
      ++k;
      size_t digits = k;
      while (k < close && kChars.hex[at(text + k)]) ++k;
      if (k == digits || k >= close || text[k] != '.') return false;
      ++k;
      if (k == close) return false;
      for (; k < close; ++k) {
        unsigned char c = at(text + k);
        if (!kChars.hostName[c] && c != ':') return false;
      }
    }
    i = close + 1;
  } else {
    while (i < length) {
      unsigned char c = at(text + i);
      if (kChars.hostName[c]) {
        ++i;
      } else if (c == '%' && i + 2 < length && kChars.hex[at(text + i + 1)] &&
                 kChars.hex[at(text + i + 2)]) {
        i += 3;
      } else {
        break;
      }
    }
  }
  if (i == length) return true;
  if (text[i] != ':') return false;
  for (++i; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

ssize_t parseRequestHead(const char* buffer, size_t length, size_t lastLength,
                         const HttpHeadLimits& limits, HttpRequestHead* head) {
  head->status = 0;
  ssize_t skipped = skipBlankLines(buffer, length);
  if (skipped < 0) return fail(head, 400);
  size_t start = static_cast<size_t>(skipped);
  if (start == length) return -2;
  size_t methodEnd = 0;
  size_t targetEnd = 0;
  int status = 0;
  // What the last call checked of the line's start stays checked, unless
  // that call saw only empty lines (a CR at its end, which has now turned
  // out to start the line).
  size_t checked = 0;
  if (lastLength > 0 && lastLength <= length) {
    ssize_t before = skipBlankLines(buffer, lastLength);
    if (before >= 0 && static_cast<size_t>(before) < lastLength) {
      checked = lastLength;
    }
  }
  LineStart line = scanLineStart(buffer, start, length, checked, limits,
                                 &methodEnd, &targetEnd, &status);
  if (line == LineStart::kFailed) return fail(head, status);

  size_t from = lastLength > 2 ? lastLength - 2 : 0;
  if (from < start) from = start;
  size_t end = line == LineStart::kDone ? findHeadEnd(buffer, from, length) : 0;
  if (end == 0) {
    if (length > limits.maxHeadSize) return fail(head, 431);
    return -2;
  }
  if (end > limits.maxHeadSize) return fail(head, 431);

  // The rest of the request line: the version, then its end.
  const char* line0 = buffer + start;
  head->method = line0;
  head->methodLength = methodEnd - start;
  head->target = buffer + methodEnd + 1;
  head->targetLength = targetEnd - methodEnd - 1;
  if (head->targetLength == 1 && head->target[0] == '*' &&
      !(head->methodLength == 7 && memcmp(head->method, "OPTIONS", 7) == 0)) {
    return fail(head, 400);
  }
  size_t lineEnd = static_cast<const char*>(
                       memchr(buffer + targetEnd, '\n', end - targetEnd)) -
                   buffer;
  size_t versionStart = targetEnd + 1;
  size_t versionEnd = lineEnd;
  if (versionEnd > versionStart && buffer[versionEnd - 1] == '\r') --versionEnd;
  const char* version = buffer + versionStart;
  if (versionEnd - versionStart != 8 || memcmp(version, "HTTP/", 5) != 0 ||
      version[6] != '.' || version[5] < '0' || version[5] > '9' ||
      version[7] < '0' || version[7] > '9') {
    return fail(head, 400);
  }
  if (version[5] != '1') return fail(head, 505);
  head->minorVersion = version[7] == '0' ? 0 : 1;

  // Header lines, up to the empty line.
  size_t count = 0;
  size_t hosts = 0;
  bool lengthSeen = false;
  bool close = false;
  bool keepAlive = false;
  bool upgrade = false;
  bool expectOther = false;
  Codings codings;
  head->upgrade = nullptr;
  head->upgradeLength = 0;
  head->expectContinue = false;
  size_t pos = lineEnd + 1;
  for (;;) {
    size_t lf =
        static_cast<const char*>(memchr(buffer + pos, '\n', end - pos)) -
        buffer;
    size_t contentEnd = lf;
    if (contentEnd > pos && buffer[contentEnd - 1] == '\r') --contentEnd;
    if (contentEnd == pos) break;  // the empty line
    if (++count > limits.maxHeaders || count > head->headerCapacity) {
      return fail(head, 431);
    }
    if (lf - pos > limits.maxLineSize) return fail(head, 431);
    size_t colon = pos;
    while (colon < contentEnd && kChars.token[at(buffer + colon)]) ++colon;
    if (colon == pos || colon == contentEnd || buffer[colon] != ':') {
      return fail(head, 400);
    }
    size_t a = colon + 1;
    size_t b = contentEnd;
    for (size_t k = a; k < b; ++k) {
      if (!isValueChar(at(buffer + k))) return fail(head, 400);
    }
    while (a < b && isOws(buffer[a])) ++a;
    while (b > a && isOws(buffer[b - 1])) --b;
    HttpHeader& header = head->headers[count - 1];
    header.name = buffer + pos;
    header.nameLength = colon - pos;
    header.value = buffer + a;
    header.valueLength = b - a;
    switch (knownHeader(header.name, header.nameLength)) {
      case KnownHeader::kContentLength:
        if (lengthSeen || !parseLength(header.value, header.valueLength,
                                       &head->contentLength)) {
          return fail(head, 400);
        }
        lengthSeen = true;
        break;
      case KnownHeader::kTransferEncoding:
        addCodings(header.value, header.valueLength, &codings);
        if (header.valueLength == 0) codings.malformed = true;
        break;
      case KnownHeader::kHost:
        if (!isHostValue(header.value, header.valueLength)) {
          return fail(head, 400);
        }
        ++hosts;
        break;
      case KnownHeader::kConnection:
        addConnectionTokens(header.value, header.valueLength, &close,
                            &keepAlive, &upgrade);
        break;
      case KnownHeader::kExpect:
        if (equalsLower(header.value, header.valueLength, "100-continue")) {
          head->expectContinue = true;
        } else {
          expectOther = true;
        }
        break;
      case KnownHeader::kUpgrade:
        head->upgrade = header.value;
        head->upgradeLength = header.valueLength;
        break;
      case KnownHeader::kOther:
        break;
    }
    pos = lf + 1;
  }
  head->headerCount = count;

  if (head->minorVersion == 1 ? hosts != 1 : hosts > 1) return fail(head, 400);
  head->framing = BodyFraming::kNone;
  if (codings.count > 0 || codings.malformed) {
    // With a length as well, or in HTTP/1.0, the framing is faulty.
    if (lengthSeen || head->minorVersion == 0) return fail(head, 400);
    if (codings.malformed || !codings.chunked) return fail(head, 400);
    if (codings.others) return fail(head, 501);
    head->framing = BodyFraming::kChunked;
    head->contentLength = 0;
  } else if (lengthSeen) {
    head->framing =
        head->contentLength > 0 ? BodyFraming::kLength : BodyFraming::kNone;
  } else {
    head->contentLength = 0;
  }
  if (expectOther) return fail(head, 417);
  if (head->minorVersion == 0) head->expectContinue = false;
  head->keepAlive = head->minorVersion == 1 ? !close : keepAlive && !close;
  head->connectionUpgrade = upgrade;
  return static_cast<ssize_t>(end);
}
