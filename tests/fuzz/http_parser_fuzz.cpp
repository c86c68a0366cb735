// Arbitrary bytes through the request head parser, the chunked decoder,
// the PROXY header parser and WebSocket's frame heads. The first byte chooses
// the parser and where the input is cut; the bytes are copied into a buffer of
// exactly their size, so a read past the end is caught. Checked: the head
// parser gives the same verdict and the same fields whether the head comes
// whole, byte by byte or in two pieces cut anywhere, and every prefix of an
// accepted head is partial; the chunked decoder gives the same result, status,
// data and end for the whole input, byte by byte and in pieces, into another
// buffer or in place; the PROXY parser and the frame head parser find every
// prefix of what they accept partial.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "http/ChunkedDecoder.h"
#include "http/HttpParser.h"
#include "http/ProxyHeader.h"
#include "http/WebSocketFrames.h"

namespace {

void check(bool condition) {
  if (!condition) abort();
}

struct HeadVerdict {
  ssize_t result = -2;
  int status = 0;
  std::string fields;
};

// Parses the head as it grows by the given cut points; the verdict with a
// description of what was parsed.
HeadVerdict parseHead(const char* bytes, size_t length,
                      const std::vector<size_t>& cuts) {
  static HttpHeader headers[64];
  HttpRequestHead head;
  head.headers = headers;
  head.headerCapacity = 64;
  HttpHeadLimits limits;
  limits.maxHeaders = 64;
  limits.maxHeadSize = 2048;
  limits.maxTargetSize = 256;
  limits.maxLineSize = 512;
  HeadVerdict verdict;
  size_t last = 0;
  for (size_t cut : cuts) {
    verdict.result = parseRequestHead(bytes, cut, last, limits, &head);
    last = cut;
    if (verdict.result != -2) break;
  }
  if (verdict.result == -1) verdict.status = head.status;
  if (verdict.result > 0) {
    check(static_cast<size_t>(verdict.result) <= length);
    std::string& f = verdict.fields;
    f.append(head.method, head.methodLength).append(" ");
    f.append(head.target, head.targetLength).append(" ");
    f += std::to_string(head.minorVersion) + " " +
         std::to_string(head.headerCount) + " " +
         std::to_string(static_cast<int>(head.framing)) + " " +
         std::to_string(head.contentLength) + (head.keepAlive ? " k" : " -") +
         (head.expectContinue ? "e" : "-");
    for (size_t i = 0; i < head.headerCount; ++i) {
      f.append("\n").append(headers[i].name, headers[i].nameLength);
      f.append(":").append(headers[i].value, headers[i].valueLength);
    }
  }
  return verdict;
}

void fuzzHead(const char* bytes, size_t length, size_t cut) {
  HeadVerdict whole = parseHead(bytes, length, {length});
  std::vector<size_t> single;
  for (size_t i = 1; i <= length; ++i) single.push_back(i);
  HeadVerdict byByte = parseHead(bytes, length, single);
  HeadVerdict twoPieces = parseHead(bytes, length, {cut, length});
  check(whole.result == byByte.result && whole.status == byByte.status &&
        whole.fields == byByte.fields);
  check(whole.result == twoPieces.result && whole.status == twoPieces.status &&
        whole.fields == twoPieces.fields);
  if (whole.result > 0) {
    for (size_t n = 0; n < static_cast<size_t>(whole.result); n += 1 + n / 8) {
      check(parseHead(bytes, n, {n}).result == -2);
    }
  }
}

struct ChunkedVerdict {
  ssize_t end = -2;  // the body's end in the input, or -1 / -2
  int status = 0;
  std::string data;
};

// Decodes the input in pieces of `piece` bytes (0: whole), in place or
// into a buffer of its own.
ChunkedVerdict decodeChunked(const char* bytes, size_t length, size_t piece,
                             bool inPlace) {
  ChunkedDecoder decoder(1 << 16);
  std::vector<char> copy(bytes, bytes + length);
  std::vector<char> out(length + 1);
  ChunkedVerdict verdict;
  size_t at = 0;
  while (at < length) {
    size_t n = piece == 0 || length - at < piece ? length - at : piece;
    size_t produced = 0;
    char* output = inPlace ? &copy[at] : out.data();
    ssize_t result = decoder.decode(&copy[at], n, output, &produced);
    check(produced <= n);
    verdict.data.append(output, produced);
    if (result == -1) {
      verdict.end = -1;
      verdict.status = decoder.status();
      check(verdict.status == 400 || verdict.status == 413);
      return verdict;
    }
    if (result >= 0) {
      check(static_cast<size_t>(result) <= n && decoder.done());
      verdict.end = static_cast<ssize_t>(at) + result;
      return verdict;
    }
    at += n;
  }
  check(decoder.total() == verdict.data.size());
  return verdict;
}

void fuzzChunked(const char* bytes, size_t length, size_t cut) {
  ChunkedVerdict whole = decodeChunked(bytes, length, 0, false);
  const ChunkedVerdict others[] = {
      decodeChunked(bytes, length, 0, true),
      decodeChunked(bytes, length, 1, false),
      decodeChunked(bytes, length, cut == 0 ? 1 : cut, true),
  };
  for (const ChunkedVerdict& other : others) {
    check(whole.end == other.end && whole.status == other.status &&
          whole.data == other.data);
  }
}

void fuzzProxy(const char* bytes, size_t length) {
  ProxyHeader header;
  ssize_t result = parseProxyHeader(bytes, length, &header);
  check(result >= -2 && result <= static_cast<ssize_t>(length));
  if (result <= 0) return;
  check(strlen(header.address) < sizeof(header.address));
  for (ssize_t n = 0; n < result; ++n) {
    check(parseProxyHeader(bytes, static_cast<size_t>(n), &header) == -2);
  }
}

void fuzzFrameHead(const char* bytes, size_t length, bool deflate) {
  FrameHead head;
  ssize_t result = parseFrameHead(bytes, length, deflate, 1 << 16, &head);
  check(result >= -2 && result <= static_cast<ssize_t>(kMaxFrameHead));
  if (result == -1)
    check(head.closeCode == kWsProtocolError || head.closeCode == kWsTooBig);
  if (result <= 0) return;
  check(head.length <= (1 << 16) || (head.opcode & 8) != 0);
  for (ssize_t n = 0; n < result; ++n) {
    check(parseFrameHead(bytes, static_cast<size_t>(n), deflate, 1 << 16,
                         &head) == -2);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  int which = data[0] % 4;
  size_t length = size - 2;
  size_t cut = length == 0 ? 0 : data[1] % (length + 1);
  // Exactly the input's size: a read past it is an error the sanitizer sees.
  char* bytes = static_cast<char*>(malloc(length == 0 ? 1 : length));
  memcpy(bytes, data + 2, length);
  if (which == 0) {
    fuzzHead(bytes, length, cut);
  } else if (which == 1) {
    fuzzChunked(bytes, length, cut);
  } else if (which == 2) {
    fuzzProxy(bytes, length);
  } else {
    fuzzFrameHead(bytes, length, (data[0] & 4) != 0);
  }
  free(bytes);
  return 0;
}
