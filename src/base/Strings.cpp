/*
 * Converts between V8 strings and bytes, either one byte per character or UTF-8. Strings are made
 * through newByteString and newUtf8String, which hands plain ASCII to the former. In the other
 * direction stringToBytes runs measureBytes, sizes its output and calls writeBytes, so the choice
 * of encoding is made once and carried in ByteMeasure. UTF-8 output goes through writeUtf8, which
 * sets the flags for lone surrogates and the missing terminator.
 */
#include "base/Strings.h"

#include <cstdint>
#include <cstring>

v8::MaybeLocal<v8::String> newByteString(v8::Isolate* isolate, const char* data,
                                         size_t length) {
  // The engine takes the length as an int; this check also keeps the cast below from changing the
  // value.
  if (length > static_cast<size_t>(v8::String::kMaxLength)) {
    return v8::MaybeLocal<v8::String>();
  }
  return v8::String::NewFromOneByte(
      isolate, reinterpret_cast<const uint8_t*>(data),
      v8::NewStringType::kNormal, static_cast<int>(length));
}

namespace {

// True when no byte has its high bit set: such UTF-8 is also Latin-1, and
// the engine copies it as it stands instead of decoding it.
bool isAscii(const char* data, size_t length) {
  size_t i = 0;
  // Eight bytes are tested at once, and memcpy allows any alignment. For 11 bytes, one word is
  // tested here and the last three bytes singly below.
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    memcpy(&word, data + i, 8);
    if ((word & 0x8080808080808080ull) != 0) return false;
  }
  for (; i < length; ++i) {
    if (static_cast<unsigned char>(data[i]) >= 0x80) return false;
  }
  return true;
}

// A lone surrogate becomes U+FFFD (three bytes, as the surrogate's own
// encoding would take, so Utf8Length still measures it): the bytes are
// UTF-8 that any reader, PostgreSQL's included, takes.
constexpr int kUtf8WriteFlags =
    v8::String::NO_NULL_TERMINATION | v8::String::REPLACE_INVALID_UTF8;

}  // namespace

v8::MaybeLocal<v8::String> newUtf8String(v8::Isolate* isolate, const char* data,
                                         size_t length) {
  if (length > static_cast<size_t>(v8::String::kMaxLength)) {
    return v8::MaybeLocal<v8::String>();
  }
  if (isAscii(data, length)) return newByteString(isolate, data, length);
  return v8::String::NewFromUtf8(isolate, data, v8::NewStringType::kNormal,
                                 static_cast<int>(length));
}

// Here text must end in a zero byte, and a failure gives the empty string instead of an empty
// handle.
v8::Local<v8::String> newUtf8String(v8::Isolate* isolate, const char* text) {
  v8::Local<v8::String> result;
  if (!v8::String::NewFromUtf8(isolate, text).ToLocal(&result)) {
    return v8::String::Empty(isolate);
  }
  return result;
}

ByteMeasure measureBytes(v8::Isolate* isolate, v8::Local<v8::String> string) {
  // A string of U+00E9 alone measures 1 byte; with U+20AC added it falls under UTF-8 as a whole
  // and measures 2 + 3 = 5.
  if (string->ContainsOnlyOneByte()) {
    return ByteMeasure{true, static_cast<size_t>(string->Length())};
  }
  return ByteMeasure{false, static_cast<size_t>(string->Utf8Length(isolate))};
}

// The measure must come from this same string, and out must have room for measure.length bytes.
void writeBytes(v8::Isolate* isolate, v8::Local<v8::String> string,
                const ByteMeasure& measure, char* out) {
  if (measure.length == 0) return;
  if (measure.oneByte) {
    string->WriteOneByte(isolate, reinterpret_cast<uint8_t*>(out), 0,
                         static_cast<int>(measure.length),
                         v8::String::NO_NULL_TERMINATION);
  } else {
    writeUtf8(isolate, string, out, measure.length);
  }
}

void stringToBytes(v8::Isolate* isolate, v8::Local<v8::String> string,
                   std::string* out) {
  ByteMeasure measure = measureBytes(isolate, string);
  out->resize(measure.length);
  writeBytes(isolate, string, measure, &(*out)[0]);
}

bool toUtf8(v8::Isolate* isolate, v8::Local<v8::Value> value,
            std::string* out) {
  v8::Local<v8::String> string;
  // Converting an object may run script, which can throw; a string skips that step.
  if (value->IsString()) {
    string = value.As<v8::String>();
  } else if (!value->ToString(isolate->GetCurrentContext()).ToLocal(&string)) {
    return false;
  }
  out->resize(string->Utf8Length(isolate));
  // The second resize cuts the output to the bytes really written.
  out->resize(writeUtf8(isolate, string, &(*out)[0], out->size()));
  return true;
}

size_t writeUtf8(v8::Isolate* isolate, v8::Local<v8::String> string, char* out,
                 size_t capacity, int* read) {
  if (capacity == 0) {
    if (read != nullptr) *read = 0;
    return 0;
  }
  // The engine's capacity is an int, so a larger buffer is offered as INT32_MAX bytes rather than
  // a wrapped number.
  int limit = capacity > INT32_MAX ? INT32_MAX : static_cast<int>(capacity);
  return static_cast<size_t>(
      string->WriteUtf8(isolate, out, limit, read, kUtf8WriteFlags));
}

std::u16string toUtf16(v8::Isolate* isolate, v8::Local<v8::String> string) {
  std::u16string units(static_cast<size_t>(string->Length()), u'\0');
  if (!units.empty()) {
    // The -1 asks for the whole string; units already has exactly its length.
    string->Write(isolate, reinterpret_cast<uint16_t*>(&units[0]), 0, -1,
                  v8::String::NO_NULL_TERMINATION);
  }
  return units;
}
