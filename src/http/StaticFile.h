// The rules for answering with a file, as the host's static files follow
// them: the content type by extension, the entity tag and Last-Modified
// from size and modification time, If-None-Match (weak comparison) over
// If-Modified-Since, a single byte range honoured unless If-Range names
// another version, and the answer's status. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The type of a file by the extension of its name;
// application/octet-stream for unknown ones.
const char* contentTypeOf(const char* name, size_t length);

// "\"<size in hex>-<modification in milliseconds, in hex>\"".
std::string entityTag(uint64_t size, double modifiedMilliseconds);

// Whether an If-None-Match list (or "*") names the tag, weakly compared.
bool noneMatch(const char* header, size_t length, const std::string& tag);

enum class RangeVerdict {
  kWhole,          // no usable range: other units, several ranges, bad syntax
  kPartial,        // [*first, *last] of the file
  kUnsatisfiable,  // the range lies outside the file
};
RangeVerdict parseRange(const char* header, size_t length, uint64_t size,
                        uint64_t* first, uint64_t* last);

// What a request's conditional and range headers make of a file (absent
// headers are null).
struct FileRequest {
  const char* ifNoneMatch = nullptr;
  size_t ifNoneMatchLength = 0;
  const char* ifModifiedSince = nullptr;
  size_t ifModifiedSinceLength = 0;
  const char* range = nullptr;
  size_t rangeLength = 0;
  const char* ifRange = nullptr;
  size_t ifRangeLength = 0;
  bool head = false;  // HEAD: ranges are not served
  bool get = true;    // GET or HEAD; other methods get no file
};

struct FileAnswer {
  int status = 200;    // 200, 206, 304 or 416
  uint64_t first = 0;  // the bytes to send (206: the range)
  uint64_t length = 0;
  std::string etag;
  std::string lastModified;  // IMF-fixdate of the modification second
};

void judgeFileRequest(const FileRequest& request, uint64_t size,
                      double modifiedMilliseconds, FileAnswer* answer);
