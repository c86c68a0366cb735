/*
 * Splits plain absolute URLs into their parts, and decodes form-encoded text into name and value
 * pairs. parseSimpleUrl goes from left to right through scheme, host, port, path, query and
 * fragment, and gives up at the first thing it does not take. Scheme and host are lowered copies,
 * while the other text parts are views that need the input to stay alive. parseUrlencoded is
 * independent of it and has no failure result.
 */
#include "globals/SimpleUrl.h"

#include "base/TextCodecs.h"

namespace {

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// Characters each part keeps as they are; anything else is left to the
// full parser (which would percent-encode it or treat it specially).
bool pathKeeps(char c) {
  // '%' is kept, so escapes already in the path stay as written. Bytes from 0x80 up fail one of
  // the two range tests whether char is signed or not.
  return c > ' ' && c < 0x7f && c != '"' && c != '<' && c != '>' && c != '`' &&
         c != '{' && c != '}' && c != '^' && c != '\\';
}
// The query of a special scheme's URL also encodes the apostrophe.
bool queryKeeps(char c) {
  return c > ' ' && c < 0x7f && c != '"' && c != '<' && c != '>' && c != '\'';
}
bool fragmentKeeps(char c) {
  return c > ' ' && c < 0x7f && c != '"' && c != '<' && c != '>' && c != '`';
}
bool hostKeeps(char c) {
  // Leaving out '%', '@' and '[' is what turns away encoded hosts, user names and IPv6 addresses.
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_';
}

struct Scheme {
  const char* name;
  int32_t port;
};
const Scheme kSchemes[] = {
    {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}};

// A segment the full parser might treat as "." or "..": those, and any
// with a percent-encoded dot in it.
bool dotSegment(std::string_view segment) {
  if (segment == "." || segment == "..") return true;
  // The test is wider than needed: "a%2Eb" also counts, which only costs a refusal.
  for (size_t i = 0; i + 2 < segment.size(); ++i) {
    if (segment[i] == '%' && segment[i + 1] == '2' &&
        lower(segment[i + 2]) == 'e') {
      return true;
    }
  }
  return false;
}

// The host's last label (without one trailing dot) starting with a digit
// may make it an IPv4 address.
bool mayBeNumber(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  size_t dot = host.rfind('.');
  std::string_view last =
      dot == std::string_view::npos ? host : host.substr(dot + 1);
  return !last.empty() && isDigit(last[0]);
}

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  char l = lower(c);
  return l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
}

// "+" as a space, percent-decoded, then read as UTF-8.
std::u16string formText(std::string_view text) {
  // Bytes are collected first and decoded together, since one character can span several escapes:
  // "%C3%A9" is a single letter. An incomplete or invalid escape such as "%4" or "%zz" is kept
  // literally.
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
               hexValue(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 +
                                        hexValue(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return decodeUtf8(bytes);
}

}  // namespace

void parseUrlencoded(
    std::string_view input,
    std::vector<std::pair<std::u16string, std::u16string>>* pairs) {
  size_t start = 0;
  // The last piece sets start to size + 1, which ends the loop. With "a=1&" start reaches 4, the
  // size, and one more empty piece is skipped.
  while (start <= input.size()) {
    size_t end = input.find('&', start);
    if (end == std::string_view::npos) end = input.size();
    std::string_view piece = input.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    // Without "=" the whole piece is the name and the value is empty; "a=b=c" gives "a" and "b=c".
    size_t equals = piece.find('=');
    std::string_view name = piece.substr(0, equals);
    std::string_view value = equals == std::string_view::npos
                                 ? std::string_view()
                                 : piece.substr(equals + 1);
    pairs->emplace_back(formText(name), formText(value));
  }
}

bool parseSimpleUrl(std::string_view input, SimpleUrl* url) {
  size_t colon = input.find(':');
  // The longest known scheme, "https", has five letters.
  if (colon == std::string_view::npos || colon == 0 || colon > 5) return false;
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) {
    if (!isAlpha(input[i])) return false;
    scheme.push_back(lower(input[i]));
  }
  const Scheme* known = nullptr;
  for (const Scheme& candidate : kSchemes) {
    if (scheme == candidate.name) known = &candidate;
  }
  if (known == nullptr) return false;
  std::string_view rest = input.substr(colon + 1);
  if (rest.size() < 3 || rest[0] != '/' || rest[1] != '/') return false;
  rest.remove_prefix(2);

  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  size_t portAt = authority.find(':');
  std::string_view host = authority.substr(0, portAt);
  if (host.empty() || mayBeNumber(host)) return false;
  std::string lowered;
  lowered.reserve(host.size());
  size_t labelStart = 0;
  // The loop takes one step past the end so that the last label is checked too.
  for (size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      std::string_view label = host.substr(labelStart, i - labelStart);
      // A label starting with "xn--" in any case is punycode, which needs validation not done
      // here.
      if (label.size() >= 4 && lower(label[0]) == 'x' &&
          lower(label[1]) == 'n' && label[2] == '-' && label[3] == '-') {
        return false;
      }
      labelStart = i + 1;
      if (i == host.size()) break;
    }
    if (!hostKeeps(host[i])) return false;
    lowered.push_back(lower(host[i]));
  }
  int32_t port = -1;
  if (portAt != std::string_view::npos) {
    std::string_view digits = authority.substr(portAt + 1);
    int64_t value = 0;
    for (char c : digits) {
      if (!isDigit(c)) return false;
      value = value * 10 + (c - '0');
      // Checking after each digit keeps value from overflowing, however many digits follow.
      if (value > 65535) return false;
    }
    // For http, ":80" and a bare ":" both leave -1, while ":8080" gives 8080.
    if (!digits.empty() && value != known->port)
      port = static_cast<int32_t>(value);
  }

  // The parts are gathered in a local, so a refusal further down leaves *url untouched.
  SimpleUrl result;
  result.scheme = std::move(scheme);
  result.host = std::move(lowered);
  result.port = port;
  size_t pathEnd = rest.find_first_of("?#");
  std::string_view path = rest.substr(0, pathEnd);
  if (path.empty()) {
    // One empty segment, the same result as for the path "/".
    result.path.push_back(std::string_view());
  } else {
    // path starts with '/': each piece after one is a segment.
    size_t start = 1;
    // Reaching path.size() closes the last segment: "/a/b" gives "a" and "b", "/a/" gives "a" and
    // "".
    for (size_t i = 1; i <= path.size(); ++i) {
      if (i < path.size() && path[i] != '/') {
        if (!pathKeeps(path[i])) return false;
        continue;
      }
      std::string_view segment = path.substr(start, i - start);
      if (dotSegment(segment)) return false;
      result.path.push_back(segment);
      start = i + 1;
    }
  }
  rest = pathEnd == std::string_view::npos ? std::string_view()
                                           : rest.substr(pathEnd);
  if (!rest.empty() && rest[0] == '?') {
    size_t hash = rest.find('#');
    result.hasQuery = true;
    // For "?a=1#x" hash is 4, so three characters are taken after the "?".
    result.query = rest.substr(
        1, hash == std::string_view::npos ? std::string_view::npos : hash - 1);
    for (char c : result.query) {
      if (!queryKeeps(c)) return false;
    }
    rest =
        hash == std::string_view::npos ? std::string_view() : rest.substr(hash);
  }
  // What is left can only start with "#". A bare "#" sets hasFragment with an empty fragment.
  if (!rest.empty()) {
    result.hasFragment = true;
    result.fragment = rest.substr(1);
    for (char c : result.fragment) {
      if (!fragmentKeeps(c)) return false;
    }
  }
  *url = std::move(result);
  return true;
}
