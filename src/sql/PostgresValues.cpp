/*
 * Converts values between script and PostgreSQL in both directions. toParameter turns a script
 * value into the text or bytes of one statement parameter, and fromResultText turns a column's
 * text into a script value chosen by the column's type. The result parsers accept just the output
 * formats that kPgSessionOptions selects, so those settings and the parsers must change together.
 * Timestamps are read and written as UTC unless the text names an offset.
 */
#include "sql/PostgresValues.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/CivilTime.h"
#include "base/Errors.h"
#include "base/Strings.h"
#include "base/TextCodecs.h"

// ISO dates give parseTimestamp its fixed field order, and hex output is what byteaValue decodes.
// The extra float digits make a float's text precise enough for strtod to restore the same value.
const char* const kPgSessionOptions =
    "-c DateStyle=ISO,YMD -c bytea_output=hex -c IntervalStyle=postgres "
    "-c extra_float_digits=3";

namespace {

// Reads digits at *p into *value; false when there are none.
bool readNumber(const char** p, int64_t* value) {
  // At most 12 digits are taken, so n cannot overflow; a longer run leaves a digit where the
  // caller expects a separator. On failure *p and *value are unchanged.
  const char* s = *p;
  int64_t n = 0;
  int count = 0;
  while (*s >= '0' && *s <= '9' && count < 12) {
    n = n * 10 + (*s - '0');
    ++s;
    ++count;
  }
  if (count == 0) return false;
  *value = n;
  *p = s;
  return true;
}

bool fail(v8::Isolate* isolate, const char* text) {
  throwError(isolate, text, ErrorKind::kTypeError);
  return false;
}

// The bytes of an ArrayBuffer or a view as a binary bytea.
bool bytesParameter(v8::Isolate* isolate, v8::Local<v8::Value> value,
                    PgParameter* parameter) {
  const char* data;
  size_t length;
  std::shared_ptr<v8::BackingStore> store;
  if (value->IsArrayBuffer()) {
    store = value.As<v8::ArrayBuffer>()->GetBackingStore();
    data = static_cast<const char*>(store->Data());
    length = store->ByteLength();
  } else {
    v8::Local<v8::ArrayBufferView> view = value.As<v8::ArrayBufferView>();
    // The shared pointer keeps the memory alive during the copy. A view may cover just part of its
    // buffer, hence the added offset.
    store = view->Buffer()->GetBackingStore();
    data = static_cast<const char*>(store->Data()) + view->ByteOffset();
    length = view->ByteLength();
  }
  // libpq takes parameter lengths as int, and send casts the size to that.
  if (length > INT32_MAX) {
    return fail(isolate, "query(): a byte parameter is too long");
  }
  // An empty buffer may have no memory at all, and the string must not be given a null pointer.
  // The bytes are copied, so later changes by script do not reach the statement.
  parameter->_value.assign(data != nullptr ? data : "", length);
  parameter->_binary = true;
  parameter->_type = PgType::kBytea;
  return true;
}

// Hex output ("\x" then two digits a byte), set for the session.
v8::Local<v8::Value> byteaValue(v8::Isolate* isolate, const char* text,
                                size_t length) {
  // For "\x0aff" the length is 6, so count is 2 and the bytes come from positions 2-3 and 4-5: 10
  // and 255. Text shorter than the prefix gives an empty array.
  size_t count = length >= 2 ? (length - 2) / 2 : 0;
  v8::Local<v8::ArrayBuffer> buffer = v8::ArrayBuffer::New(isolate, count);
  uint8_t* bytes = static_cast<uint8_t*>(buffer->GetBackingStore()->Data());
  for (size_t i = 0; i < count; ++i) {
    int high = hexDigitValue(text[2 + 2 * i]);
    int low = hexDigitValue(text[3 + 2 * i]);
    bytes[i] =
        static_cast<uint8_t>((high < 0 ? 0 : high) * 16 + (low < 0 ? 0 : low));
  }
  return v8::Uint8Array::New(buffer, 0, count);
}

}  // namespace

std::string trimmedMessage(const char* text) {
  // libpq ends its messages with a newline, which would otherwise show up in the script's error
  // text. Null becomes an empty string.
  std::string s = text != nullptr ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

v8::Local<v8::String> utf8String(v8::Isolate* isolate, const char* data,
                                 size_t length) {
  v8::Local<v8::String> string;
  if (!newUtf8String(isolate, data, length).ToLocal(&string)) {
    return v8::String::Empty(isolate);
  }
  return string;
}

double parseTimestamp(const char* text) {
  // 8.64e15 ms is the furthest a script Date reaches in either direction, so the infinities become
  // the latest and earliest valid dates instead of an invalid one.
  if (strcmp(text, "infinity") == 0) return 8.64e15;
  if (strcmp(text, "-infinity") == 0) return -8.64e15;
  const char* p = text;
  int64_t year, month, day, hour, minute, second;
  // Each separator is checked before the next field is read, so a text that ends early stops at
  // its terminating zero.
  if (!readNumber(&p, &year) || *p++ != '-' || !readNumber(&p, &month) ||
      *p++ != '-' || !readNumber(&p, &day) || *p++ != ' ' ||
      !readNumber(&p, &hour) || *p++ != ':' || !readNumber(&p, &minute) ||
      *p++ != ':' || !readNumber(&p, &second)) {
    return NAN;
  }
  double fraction = 0;
  if (*p == '.') {
    ++p;
    double scale = 0.1;
    while (*p >= '0' && *p <= '9') {
      fraction += (*p - '0') * scale;
      scale /= 10;
      ++p;
    }
  }
  int64_t offset = 0;
  // The sign covers hours, minutes and seconds alike: -03:30 gives -12600. A text without an
  // offset keeps 0 and is read as UTC.
  if (*p == '+' || *p == '-') {
    int sign = *p == '-' ? -1 : 1;
    ++p;
    int64_t oh = 0, om = 0, os = 0;
    if (!readNumber(&p, &oh)) return NAN;
    if (*p == ':') {
      ++p;
      if (!readNumber(&p, &om)) return NAN;
      if (*p == ':') {
        ++p;
        if (!readNumber(&p, &os)) return NAN;
      }
    }
    offset = sign * (oh * 3600 + om * 60 + os);
  }
  // There is no year 0 in the text form: 1 BC is year 0 in the calculation and 44 BC is -43. Other
  // trailing text makes the whole value NaN.
  if (strcmp(p, " BC") == 0) {
    year = 1 - year;
  } else if (*p != '\0') {
    return NAN;
  }
  // The text holds local time, so the offset is subtracted: 2024-01-02 03:04:05+05:30 is
  // 1704164645 - 19800 = 1704144845 seconds.
  int64_t seconds = daysFromCivil(year, month, day) * 86400 + hour * 3600 +
                    minute * 60 + second - offset;
  // Whole milliseconds, like every Date.
  return static_cast<double>(seconds) * 1000 + std::floor(fraction * 1000);
}

std::string formatTimestamp(double ms) {
  CivilTime civil = civilFromMilliseconds(static_cast<int64_t>(std::floor(ms)));
  // The reverse of the BC rule in parseTimestamp: year 0 is written as 0001 with " BC" and year
  // -43 as 0044.
  bool bc = civil.year <= 0;
  if (bc) civil.year = 1 - civil.year;
  char text[80];
  // The +00 fixes the instant for timestamptz. A plain timestamp ignores it and stores the UTC
  // digits, which parseTimestamp reads back as UTC.
  snprintf(text, sizeof(text), "%04lld-%02d-%02d %02d:%02d:%02d.%03d+00%s",
           static_cast<long long>(civil.year), civil.month, civil.day,
           civil.hour, civil.minute, civil.second, civil.millisecond,
           bc ? " BC" : "");
  return text;
}

bool toParameter(v8::Local<v8::Context> context, v8::Local<v8::Value> value,
                 PgParameter* parameter) {
  v8::Isolate* isolate = context->GetIsolate();
  // The order of the tests matters: byte buffers and Dates are objects too and would otherwise
  // fall through to the JSON branch. When it returns false, an exception is pending.
  std::string& out = parameter->_value;
  if (value->IsNullOrUndefined()) {
    parameter->_null = true;
  } else if (value->IsBoolean()) {
    out = value->IsTrue() ? "true" : "false";
  } else if (value->IsArrayBufferView() || value->IsArrayBuffer()) {
    return bytesParameter(isolate, value, parameter);
  } else if (value->IsDate()) {
    double ms = value.As<v8::Date>()->ValueOf();
    // An invalid Date holds NaN, which has no calendar fields to format.
    if (!std::isfinite(ms)) {
      return fail(isolate, "query(): an invalid Date parameter");
    }
    out = formatTimestamp(ms);
  } else if (value->IsNumber() && value.As<v8::Number>()->Value() == 0 &&
             std::signbit(value.As<v8::Number>()->Value())) {
    // Its string conversion is "0", which float8 reads as +0.
    out = "-0";
  } else if (value->IsString() || value->IsNumber() || value->IsBigInt()) {
    if (!toUtf8(isolate, value, &out)) return false;
    if (out.find('\0') != std::string::npos) {
      return fail(isolate,
                  "query(): a text parameter cannot hold U+0000 (pass bytes "
                  "for bytea)");
    }
  } else if (value->IsSymbol()) {
    return fail(isolate, "query(): a symbol cannot be a parameter");
  } else {
    // Whatever is left, arrays included, is sent as JSON text: [1,2] becomes "[1,2]", not a
    // PostgreSQL array. Stringify can throw, for example on a cyclic object.
    v8::Local<v8::String> json;
    if (!v8::JSON::Stringify(context, value).ToLocal(&json)) return false;
    if (!toUtf8(isolate, json, &out)) return false;
    if (out.find('\0') != std::string::npos) {
      return fail(isolate, "query(): a JSON parameter cannot hold U+0000");
    }
  }
  return true;
}

v8::Local<v8::Value> fromResultText(v8::Local<v8::Context> context, Oid type,
                                    const char* text, size_t length) {
  v8::Isolate* isolate = context->GetIsolate();
  switch (type) {
    case PgType::kBool:
      return v8::Boolean::New(isolate, text[0] == 't');
    case PgType::kInt2:
    case PgType::kInt4:
    case PgType::kOid:
    case PgType::kFloat4:
    case PgType::kFloat8:
      // strtod also understands the server's "NaN" and "Infinity".
      return v8::Number::New(isolate, strtod(text, nullptr));
    case PgType::kBytea:
      return byteaValue(isolate, text, length);
    case PgType::kJson:
    case PgType::kJsonb: {
      v8::Local<v8::Value> parsed;
      if (v8::JSON::Parse(context, utf8String(isolate, text, length))
              .ToLocal(&parsed)) {
        return parsed;
      }
      return utf8String(isolate, text, length);
    }
    case PgType::kTimestamp:
    case PgType::kTimestampTz: {
      v8::Local<v8::Value> date;
      // Text that parseTimestamp cannot read arrives here as NaN and becomes an invalid Date, not
      // an error.
      if (v8::Date::New(context, parseTimestamp(text)).ToLocal(&date)) {
        return date;
      }
      return utf8String(isolate, text, length);
    }
    default:
      // int8 and numeric stay exact as text, like every other type.
      return utf8String(isolate, text, length);
  }
}
