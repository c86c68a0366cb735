/*
 * Decides how a file is answered from its name, size and modification time and the request's
 * headers, without touching the file itself. judgeFileRequest leads: it makes the validators,
 * tests the conditional headers against them, and only then looks at the range, so a 304 wins over
 * a 206 or 416. Header values come as pointer and length and need no terminating NUL.
 * contentTypeOf stands apart and looks only at the name.
 */
#include "http/StaticFile.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "http/HttpAnswer.h"
#include "http/HttpText.h"

namespace {

struct TypeEntry {
  const char* extension;
  const char* type;
};

const TypeEntry kTypes[] = {
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"txt", "text/plain; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
    {"xml", "application/xml"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"ico", "image/x-icon"},
    {"bmp", "image/bmp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"wasm", "application/wasm"},
    {"pdf", "application/pdf"},
    {"mp3", "audio/mpeg"},
    {"ogg", "audio/ogg"},
    {"wav", "audio/wav"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
};

// Digits only (false for none); a count too large to hold reads as
// UINT64_MAX, past the end of any file.
bool parseCount(const char* text, size_t length, uint64_t* out) {
  if (length == 0) return false;
  uint64_t value = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // Tests whether value * 10 + digit would pass UINT64_MAX before computing it. Once at the
    // maximum, value stays there, while later characters are still checked to be digits.
    value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
  }
  *out = value;
  return true;
}

bool equals(const char* text, size_t length, const std::string& other) {
  return length == other.size() && memcmp(text, other.data(), length) == 0;
}

}  // namespace

const char* contentTypeOf(const char* name, size_t length) {
  // Walks back to the last dot or slash, leaving dot just behind it: "a.tar.gz" gives "gz", and
  // "v1.2/readme" stops at the slash and so has no extension.
  size_t dot = length;
  while (dot > 0 && name[dot - 1] != '.' && name[dot - 1] != '/') --dot;
  if (dot == 0 || name[dot - 1] != '.') return "application/octet-stream";
  size_t extensionLength = length - dot;
  char lower[8];
  // The buffer holds seven characters and the NUL, enough for the longest extension in kTypes;
  // anything longer cannot match.
  if (extensionLength == 0 || extensionLength >= sizeof lower) {
    return "application/octet-stream";
  }
  for (size_t i = 0; i < extensionLength; ++i) {
    char c = name[dot + i];
    lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  }
  lower[extensionLength] = '\0';
  for (const TypeEntry& entry : kTypes) {
    if (strcmp(entry.extension, lower) == 0) return entry.type;
  }
  return "application/octet-stream";
}

// A size of 1024 modified at 1000.7 ms gives "400-3e8", quotes included. The quotes are part of
// the tag, so noneMatch and If-Range can compare it with header text byte for byte.
std::string entityTag(uint64_t size, double modifiedMilliseconds) {
  char text[64];
  snprintf(text, sizeof text, "\"%llx-%llx\"",
           static_cast<unsigned long long>(size),
           static_cast<unsigned long long>(std::floor(modifiedMilliseconds)));
  return text;
}

bool noneMatch(const char* header, size_t length, const std::string& tag) {
  const char* whole = header;
  size_t wholeLength = length;
  trimOws(&whole, &wholeLength);
  // The star counts only when it is the whole header, not as one item of a list.
  if (wholeLength == 1 && whole[0] == '*') return true;
  size_t i = 0;
  // Splitting at each comma is enough, as our own tags hold only hex digits, a dash and quotes.
  // Empty items match nothing.
  while (i <= length) {
    size_t end = i;
    while (end < length && header[end] != ',') ++end;
    const char* item = header + i;
    size_t itemLength = end - i;
    trimOws(&item, &itemLength);
    // Dropping the weak mark makes the comparison weak: W/"400-3e8" matches "400-3e8".
    if (itemLength >= 2 && item[0] == 'W' && item[1] == '/') {
      item += 2;
      itemLength -= 2;
    }
    if (equals(item, itemLength, tag)) return true;
    i = end + 1;
  }
  return false;
}

// Writes *first and *last only for kPartial. With a size of 1000, "bytes=0-99" gives 0 to 99,
// "bytes=500-" gives 500 to 999, and "bytes=-200" gives 800 to 999.
RangeVerdict parseRange(const char* header, size_t length, uint64_t size,
                        uint64_t* first, uint64_t* last) {
  // "bytes=" then optional blanks, "a-b", "a-" or "-n", optional blanks.
  if (length < 6 || memcmp(header, "bytes=", 6) != 0)
    return RangeVerdict::kWhole;
  const char* spec = header + 6;
  size_t specLength = length - 6;
  trimOws(&spec, &specLength);
  const void* dash = memchr(spec, '-', specLength);
  if (dash == nullptr) return RangeVerdict::kWhole;
  size_t at = static_cast<const char*>(dash) - spec;
  const char* from = spec;
  size_t fromLength = at;
  const char* to = spec + at + 1;
  size_t toLength = specLength - at - 1;
  uint64_t a = 0;
  uint64_t b = 0;
  bool hasFrom = fromLength > 0;
  bool hasTo = toLength > 0;
  // A list such as "0-1,5-6" ends up here too: the text after the first dash is "1,5-6", which is
  // not a number, so the whole file is sent.
  if ((hasFrom && !parseCount(from, fromLength, &a)) ||
      (hasTo && !parseCount(to, toLength, &b)) || (!hasFrom && !hasTo)) {
    return RangeVerdict::kWhole;
  }
  if (!hasFrom) {
    // The last b bytes.
    if (b == 0 || size == 0) return RangeVerdict::kUnsatisfiable;
    *first = b >= size ? 0 : size - b;
    *last = size - 1;
    return RangeVerdict::kPartial;
  }
  if (hasTo && b < a) return RangeVerdict::kWhole;
  // Also catches an empty file, so size - 1 below cannot wrap around. An end past the file is cut
  // to its last byte.
  if (a >= size) return RangeVerdict::kUnsatisfiable;
  *first = a;
  *last = !hasTo || b > size - 1 ? size - 1 : b;
  return RangeVerdict::kPartial;
}

void judgeFileRequest(const FileRequest& request, uint64_t size,
                      double modifiedMilliseconds, FileAnswer* answer) {
  // Both validators are set before any return, so the answer has them whatever its status.
  answer->etag = entityTag(size, modifiedMilliseconds);
  // HTTP dates have whole seconds. Without the rounding down, a file modified at 1500 ms would
  // look newer than the date made from it, and If-Modified-Since would not match.
  int64_t second =
      static_cast<int64_t>(std::floor(modifiedMilliseconds / 1000));
  char date[30];
  formatHttpDate(second, date);
  answer->lastModified = date;
  answer->status = 200;
  answer->first = 0;
  answer->length = size;
  bool fresh = false;
  // When If-None-Match is present, If-Modified-Since is not looked at, even if no tag matches.
  if (request.ifNoneMatch != nullptr) {
    fresh =
        noneMatch(request.ifNoneMatch, request.ifNoneMatchLength, answer->etag);
  } else if (request.ifModifiedSince != nullptr) {
    int64_t since;
    // A date that cannot be parsed leaves fresh false, so the file is sent; since is read only
    // after a successful parse.
    fresh = parseHttpDate(request.ifModifiedSince,
                          request.ifModifiedSinceLength, &since) &&
            second <= since;
  }
  if (fresh) {
    answer->status = 304;
    answer->length = 0;
    return;
  }
  if (request.head || request.range == nullptr) return;
  // If-Range must equal the tag or the date text exactly; a weak W/ tag does not. On a mismatch
  // the range is dropped and the 200 with the full length stands, so the client cannot join pieces
  // of two versions.
  if (request.ifRange != nullptr &&
      !equals(request.ifRange, request.ifRangeLength, answer->etag) &&
      !equals(request.ifRange, request.ifRangeLength, answer->lastModified)) {
    return;
  }
  uint64_t first = 0;
  uint64_t last = 0;
  switch (parseRange(request.range, request.rangeLength, size, &first, &last)) {
    case RangeVerdict::kWhole:
      return;
    case RangeVerdict::kUnsatisfiable:
      answer->status = 416;
      answer->length = 0;
      return;
    case RangeVerdict::kPartial:
      answer->status = 206;
      answer->first = first;
      // Both ends are inclusive: 0 to 99 is 100 bytes.
      answer->length = last - first + 1;
      return;
  }
}
