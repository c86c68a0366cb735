// Answer heads: the status line, the header fields a handler gives (checked
// and bounded), the framing the server adds, and HTTP dates both ways. Pure
// functions over bytes, without engine or loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The reason phrase of a status ("OK", "Not Found"; a class's generic one
// for others).
const char* reasonPhrase(int status);

// Whether an answer with this status may have a body: none for 1xx, 204,
// 205 and 304.
bool statusAllowsBody(int status);

// A field name is a token; a value has no control character but tab (so
// no CR, LF or NUL).
bool isFieldName(const char* name, size_t length);
bool isFieldValue(const char* value, size_t length);

// The headers the server writes itself: a handler's are dropped.
bool isServerHeader(const char* name, size_t length);

// "Sun, 06 Nov 1994 08:49:37 GMT" for seconds since 1970 (29 characters).
void formatHttpDate(int64_t seconds, char out[30]);
// Reads the three forms a client may send (IMF-fixdate, the obsolete form
// with the day's full name and a two-digit year, and asctime's); false for
// anything else.
bool parseHttpDate(const char* text, size_t length, int64_t* seconds);

// A count in decimal digits.
std::string decimal(uint64_t value);

// The status line and the Date header of an answer, then its fields,
// within the limits the server was given.
class AnswerHead {
 public:
  AnswerHead(size_t maxFields, size_t maxBytes)
      : _maxFields(maxFields), _maxBytes(maxBytes) {}

  // Starts over with the status line and Date.
  void start(int status, int64_t now);
  // Adds a field; false (and nothing added) for a bad name or value or
  // when the limits would be passed.
  bool add(const char* name, size_t nameLength, const char* value,
           size_t valueLength);
  // A field the server adds itself (not counted against the limits).
  void addOwn(const char* name, const char* value);
  void addOwn(const char* name, uint64_t value);
  // Ends the head with the empty line.
  void finish() { _bytes += "\r\n"; }

  std::string& bytes() { return _bytes; }
  size_t fields() const { return _fields; }

 private:
  size_t _maxFields;
  size_t _maxBytes;
  size_t _fields = 0;
  size_t _fieldBytes = 0;
  std::string _bytes;
};
