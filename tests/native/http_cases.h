// The framing table (http_framing_cases.tsv) and the one reading of a
// request the table describes: the head parser, then the body by its
// framing, both fed in the pieces a test chooses.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "http/ChunkedDecoder.h"
#include "http/HttpParser.h"

struct FramingCase {
  std::string name;
  std::string expect;  // "ok BODY REST" or "status N"
  bool peer = false;   // also checked through the balancer
  std::string request;
};

// The table's escapes: \r \n \t \\ \xHH and \*N(text), which may nest.
inline std::string decodeEscapes(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char c = text[++i];
    if (c == 'r') {
      out += '\r';
    } else if (c == 'n') {
      out += '\n';
    } else if (c == 't') {
      out += '\t';
    } else if (c == '\\') {
      out += '\\';
    } else if (c == 'x') {
      out +=
          static_cast<char>(strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else if (c == '*') {
      size_t open = text.find('(', i);
      size_t close = open;
      for (int depth = 0; close < text.size(); ++close) {
        if (text[close] == '(') ++depth;
        if (text[close] == ')' && --depth == 0) break;
      }
      int count = atoi(text.substr(i + 1, open - i - 1).c_str());
      std::string piece =
          decodeEscapes(text.substr(open + 1, close - open - 1));
      for (int k = 0; k < count; ++k) out += piece;
      i = close;
    }
  }
  return out;
}

inline std::vector<FramingCase> loadFramingCases() {
  std::vector<FramingCase> cases;
  std::ifstream file(ISLE_TESTS_DIR "/native/http_framing_cases.tsv");
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t a = line.find('\t');
    size_t b = line.find('\t', a + 1);
    size_t c = line.find('\t', b + 1);
    FramingCase one;
    one.name = line.substr(0, a);
    one.expect = line.substr(a + 1, b - a - 1);
    one.peer = line.substr(b + 1, c - b - 1) == "proxy";
    one.request = decodeEscapes(line.substr(c + 1));
    cases.push_back(one);
  }
  return cases;
}

constexpr uint64_t kTableBodyLimit = 1 << 20;

// Reads a request as a server does: the bytes arrive as a first piece of
// `first` bytes, then pieces of `piece` bytes (0: the whole input, or all
// the rest at once); the head is parsed as its buffer grows, then the body
// decoded piece by piece. Gives the verdict in the table's words.
inline std::string frameRequest(const std::string& bytes, size_t first = 0,
                                size_t piece = 0) {
  HttpHeader headers[256];
  HttpRequestHead head;
  head.headers = headers;
  head.headerCapacity = 256;
  HttpHeadLimits limits;
  // The end of each piece in turn.
  size_t arrived = 0;
  auto next = [&]() {
    size_t step = arrived == 0 ? first : piece;
    arrived = step == 0 || bytes.size() - arrived < step ? bytes.size()
                                                         : arrived + step;
    return arrived;
  };
  size_t have = 0;
  size_t last = 0;
  ssize_t consumed = -2;
  while (consumed == -2) {
    if (have == bytes.size()) return "partial head";
    have = next();
    consumed = parseRequestHead(bytes.data(), have, last, limits, &head);
    last = have;
  }
  if (consumed == -1) return "status " + std::to_string(head.status);
  size_t at = static_cast<size_t>(consumed);
  uint64_t body = 0;
  if (head.framing == BodyFraming::kLength) {
    if (head.contentLength > kTableBodyLimit) return "status 413";
    body = head.contentLength;
    if (bytes.size() - at < body) return "ok " + std::to_string(body) + " -";
    at += body;
  } else if (head.framing == BodyFraming::kChunked) {
    // The body starts with what came with the head, then piece by piece.
    ChunkedDecoder decoder(kTableBodyLimit);
    std::string copy = bytes;
    ssize_t result = -2;
    size_t from = at;
    size_t to = have;
    for (;;) {
      size_t produced = 0;
      if (to > from) {
        result = decoder.decode(&copy[from], to - from, &copy[from], &produced);
        body += produced;
        if (result != -2) break;
      }
      if (to == bytes.size()) break;
      from = to;
      to = next();
    }
    if (result == -1) return "status " + std::to_string(decoder.status());
    if (result == -2) return "ok " + std::to_string(body) + " -";
    at = from + static_cast<size_t>(result);
  }
  return "ok " + std::to_string(body) + " " + std::to_string(bytes.size() - at);
}
