// The common case of URL parsing, natively: an absolute URL of a special
// scheme (http, https, ws, wss, ftp) written so that the URL Standard's
// parser would change nothing but the case of its scheme and host and a
// default port. The URL library (lib/url.js) asks here first and parses
// everything else itself, so this only has to know when to say no.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct SimpleUrl {
  std::string scheme;                  // lower case
  std::string host;                    // lower case
  int32_t port = -1;                   // -1: none, or the scheme's default
  std::vector<std::string_view> path;  // segments of the input
  bool hasQuery = false;
  std::string_view query;  // without the "?"
  bool hasFragment = false;
  std::string_view fragment;  // without the "#"
};

// The application/x-www-form-urlencoded parser of the URL Standard, whole:
// the name and value of each non-empty piece between "&"s, split at the
// first "=", "+" read as a space, percent-decoded and read as UTF-8 (each
// invalid sequence one U+FFFD). input is UTF-8.
void parseUrlencoded(
    std::string_view input,
    std::vector<std::pair<std::u16string, std::u16string>>* pairs);

// Parses input (ASCII) into *url, which then points into input. False for
// any input it does not take: userinfo, an IPv4 or IPv6 host, an
// internationalized or percent-encoded host, dot segments, white space or
// characters some part would percent-encode, and every input that fails.
bool parseSimpleUrl(std::string_view input, SimpleUrl* url);
