/*
 * Builds the head of an answer in one string and converts HTTP dates in both directions. An
 * AnswerHead is used in a fixed order: start() clears it and writes the status line and Date,
 * add() and addOwn() append fields, finish() closes it with the empty line; start() then makes it
 * ready for another answer. Fields passed to add() are checked and counted, while those passed to
 * addOwn() go in as given. The date reader is a chain of small functions that share one position
 * in the text and stop at the first mismatch.
 */
#include "http/HttpAnswer.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/CivilTime.h"
#include "http/HttpParser.h"

const char* reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Content";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
  }
  // A status not listed gets its class's phrase: 418 gives "Client Error".
  if (status < 200) return "Informational";
  if (status < 300) return "OK";
  if (status < 400) return "Redirect";
  if (status < 500) return "Client Error";
  return "Server Error";
}

bool statusAllowsBody(int status) {
  return status >= 200 && status != 204 && status != 205 && status != 304;
}

// An empty name is refused, whereas isFieldValue() accepts an empty value.
bool isFieldName(const char* name, size_t length) {
  if (length == 0) return false;
  for (size_t i = 0; i < length; ++i) {
    if (!isTokenChar(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

bool isFieldValue(const char* value, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    // Unsigned, so that bytes from 0x80 up, such as UTF-8 text, are not taken for negative and
    // refused as control characters.
    unsigned char c = static_cast<unsigned char>(value[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// This only answers the question; add() does not ask it, so whoever passes on a handler's fields
// must do so first.
bool isServerHeader(const char* name, size_t length) {
  static const char* const kOwn[] = {
      "content-length", "transfer-encoding",
      "connection",     "keep-alive",
      "upgrade",        "date",
      "trailer",        "te",
  };
  for (const char* own : kOwn) {
    if (equalsLower(name, length, own)) return true;
  }
  return false;
}

namespace {

// Starts with Thursday because day 0, 1 January 1970, was one; the index is the day count modulo
// 7.
const char* const kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads exactly `digits` decimal digits at text[*at].
bool readNumber(const char* text, size_t length, size_t* at, int digits,
                int* out) {
  int value = 0;
  for (int i = 0; i < digits; ++i) {
    // On a mismatch *at may already have moved past some digits and *out is left alone, so callers
    // give up instead of trying another form from there.
    if (*at >= length || text[*at] < '0' || text[*at] > '9') return false;
    value = value * 10 + (text[(*at)++] - '0');
  }
  *out = value;
  return true;
}

bool readChar(const char* text, size_t length, size_t* at, char c) {
  if (*at >= length || text[*at] != c) return false;
  ++*at;
  return true;
}

// A month's three letters at text[*at]: 1 to 12, or 0.
int readMonth(const char* text, size_t length, size_t* at) {
  if (*at + 3 > length) return 0;
  for (int m = 0; m < 12; ++m) {
    // The case must match: "nov" is no month.
    if (memcmp(text + *at, kMonths[m], 3) == 0) {
      *at += 3;
      return m + 1;
    }
  }
  return 0;
}

// "hh:mm:ss"
bool readTime(const char* text, size_t length, size_t* at, int* hour,
              int* minute, int* second) {
  // The range tests stand last because && runs left to right, and the three numbers are set only
  // by then. A second of 60 is let through for leap seconds.
  return readNumber(text, length, at, 2, hour) &&
         readChar(text, length, at, ':') &&
         readNumber(text, length, at, 2, minute) &&
         readChar(text, length, at, ':') &&
         readNumber(text, length, at, 2, second) && *hour < 24 &&
         *minute < 60 && *second < 61;
}

}  // namespace

void formatHttpDate(int64_t seconds, char out[30]) {
  CivilTime civil = civilFromMilliseconds(seconds * 1000);
  // Division rounds towards zero, so days before 1970 are rounded down by hand: -1 second gives
  // -(86400 / 86400) = -1, the day before.
  int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  // The remainder of a negative number is negative; adding 7 brings it into 0 to 6. Day -1 gives
  // 6, "Wed".
  int weekday = static_cast<int>(((days % 7) + 7) % 7);
  // The fixed-width fields make 29 characters, which with the NUL fill out exactly; start() relies
  // on that length.
  snprintf(out, 30, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[weekday],
           civil.day, kMonths[civil.month - 1],
           static_cast<int>(civil.year % 10000), civil.hour, civil.minute,
           civil.second);
}

// *seconds is written only on success. "Sun, 06 Nov 1994 08:49:37 GMT" is day 9075, so 9075 *
// 86400 + 31777 = 784111777.
bool parseHttpDate(const char* text, size_t length, int64_t* seconds) {
  size_t at = 0;
  int day = 0;
  int month = 0;
  int year = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  // The day name, up to a comma (the first two forms) or a space (asctime).
  while (at < length && text[at] >= 'A' && text[at] <= 'z') ++at;
  // The name only serves to tell the forms apart; it is not compared with the date.
  if (at < 3) return false;
  if (at == 3 && at < length && text[at] == ' ') {
    // asctime: "Sun Nov  6 08:49:37 1994"
    ++at;
    month = readMonth(text, length, &at);
    if (month == 0 || !readChar(text, length, &at, ' ')) return false;
    // asctime pads a day below 10 with a space, so exactly one digit must follow it.
    if (at < length && text[at] == ' ') {
      ++at;
      if (!readNumber(text, length, &at, 1, &day)) return false;
    } else if (!readNumber(text, length, &at, 2, &day)) {
      return false;
    }
    if (!readChar(text, length, &at, ' ') ||
        !readTime(text, length, &at, &hour, &minute, &second) ||
        !readChar(text, length, &at, ' ') ||
        !readNumber(text, length, &at, 4, &year)) {
      return false;
    }
  } else {
    if (!readChar(text, length, &at, ',') ||
        !readChar(text, length, &at, ' ') ||
        !readNumber(text, length, &at, 2, &day)) {
      return false;
    }
    if (at < length && text[at] == ' ') {
      // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
      ++at;
      month = readMonth(text, length, &at);
      if (month == 0 || !readChar(text, length, &at, ' ') ||
          !readNumber(text, length, &at, 4, &year)) {
        return false;
      }
    } else {
      // The obsolete form, "Sunday, 06-Nov-94 08:49:37 GMT": years below 70
      // are this century's.
      if (!readChar(text, length, &at, '-')) return false;
      month = readMonth(text, length, &at);
      if (month == 0 || !readChar(text, length, &at, '-') ||
          !readNumber(text, length, &at, 2, &year)) {
        return false;
      }
      // 94 becomes 1994, 69 becomes 2069 and 70 becomes 1970.
      year += year < 70 ? 2000 : 1900;
    }
    // The two comma forms meet again here, and exactly " GMT" must be left. The length is compared
    // first, so memcmp stays inside the text.
    if (!readChar(text, length, &at, ' ') ||
        !readTime(text, length, &at, &hour, &minute, &second) ||
        length - at != 4 || memcmp(text + at, " GMT", 4) != 0) {
      return false;
    }
    at += 4;
  }
  // For asctime this is what refuses trailing bytes; the other forms have already proved their
  // end.
  if (at != length || day < 1 || day > 31) return false;
  *seconds = daysFromCivil(year, month, day) * 86400 + hour * 3600 +
             minute * 60 + second;
  return true;
}

// The limits given to the constructor stay; only the counts and the bytes start over.
void AnswerHead::start(int status, int64_t now) {
  _fields = 0;
  _fieldBytes = 0;
  _bytes.clear();
  // Every answer of one second has the same date: it is made once.
  static int64_t dateSecond = -1;
  // Shared by every AnswerHead and written without a lock, so all calls must come from one thread.
  static char date[30];
  if (now != dateSecond) {
    formatHttpDate(now, date);
    dateSecond = now;
  }
  char line[13] = "HTTP/1.1 000";
  // Overwrites the three zeros digit by digit: 404 gives 404 / 100 % 10 = 4, then 40 % 10 = 0,
  // then 4.
  line[9] = static_cast<char>('0' + status / 100 % 10);
  line[10] = static_cast<char>('0' + status / 10 % 10);
  line[11] = static_cast<char>('0' + status % 10);
  _bytes.reserve(256);
  _bytes.append(line, 12);
  _bytes += ' ';
  _bytes += reasonPhrase(status);
  _bytes += "\r\nDate: ";
  _bytes.append(date, 29);
  _bytes += "\r\n";
}

bool AnswerHead::add(const char* name, size_t nameLength, const char* value,
                     size_t valueLength) {
  // The 4 is for ": " and CRLF, so "Vary" with "Accept" counts 4 + 6 + 4 = 14. The status line and
  // Date are outside this count.
  size_t size = nameLength + valueLength + 4;
  if (_fields + 1 > _maxFields || _fieldBytes + size > _maxBytes) return false;
  // All tests come before the first append, so a refused field leaves the head as it was. Refusing
  // CR and LF keeps a value from starting a field of its own or ending the head early.
  if (!isFieldName(name, nameLength) || !isFieldValue(value, valueLength)) {
    return false;
  }
  ++_fields;
  _fieldBytes += size;
  _bytes.append(name, nameLength);
  _bytes += ": ";
  _bytes.append(value, valueLength);
  _bytes += "\r\n";
  return true;
}

// Neither string is checked here, so callers must pass a valid name and value.
void AnswerHead::addOwn(const char* name, const char* value) {
  _bytes += name;
  _bytes += ": ";
  _bytes += value;
  _bytes += "\r\n";
}

void AnswerHead::addOwn(const char* name, uint64_t value) {
  // The temporary string lives until the inner call returns, long enough for its characters to be
  // copied.
  addOwn(name, decimal(value).c_str());
}

std::string decimal(uint64_t value) {
  // The largest 64-bit value has 20 digits, so 24 bytes hold it and the NUL. Digits are filled in
  // from the end because the lowest comes first: 507 writes 7, 0, 5.
  char digits[24];
  char* at = digits + sizeof digits;
  *--at = '\0';
  // The body runs at least once, so that 0 gives "0" and not an empty string.
  do {
    *--at = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return at;
}
