// Conversions between script strings and bytes, written once for every
// service that moves text: byte strings (one character per byte) and UTF-8.
#pragma once

#include <v8.h>

#include <string>

// A one-byte string whose character i has the code of data[i].
v8::MaybeLocal<v8::String> newByteString(v8::Isolate* isolate, const char* data,
                                         size_t length);

// A string decoded from UTF-8.
v8::MaybeLocal<v8::String> newUtf8String(v8::Isolate* isolate, const char* data,
                                         size_t length);
v8::Local<v8::String> newUtf8String(v8::Isolate* isolate, const char* text);

// Every string written as UTF-8 here has each lone surrogate written as
// U+FFFD, so the bytes are always valid UTF-8.
//
// The byte-string rule: a string whose characters are all below 256 becomes
// one byte per character; any other string becomes its UTF-8 encoding.
void stringToBytes(v8::Isolate* isolate, v8::Local<v8::String> string,
                   std::string* out);

// The same rule in two steps, for callers that own the destination buffer:
// measureBytes says how many bytes the string takes, writeBytes then writes
// exactly that many into out.
struct ByteMeasure {
  bool oneByte;
  size_t length;
};
ByteMeasure measureBytes(v8::Isolate* isolate, v8::Local<v8::String> string);
void writeBytes(v8::Isolate* isolate, v8::Local<v8::String> string,
                const ByteMeasure& measure, char* out);

// Writes the string's UTF-8 into out[0, capacity), whole characters only;
// returns the bytes written, and in *read (when given) the UTF-16 units
// they came from. string->Utf8Length(isolate) bytes always hold it all.
// The one place strings become UTF-8 (the functions above and every
// service's own buffers).
size_t writeUtf8(v8::Isolate* isolate, v8::Local<v8::String> string, char* out,
                 size_t capacity, int* read = nullptr);

// The UTF-16 code units of a string.
std::u16string toUtf16(v8::Isolate* isolate, v8::Local<v8::String> string);

// Converts a value to a string and stores its UTF-8 bytes in *out. Returns
// false, leaving the exception pending, when the conversion throws.
bool toUtf8(v8::Isolate* isolate, v8::Local<v8::Value> value, std::string* out);

// An internalized string for a property name.
inline v8::Local<v8::String> newKey(v8::Isolate* isolate, const char* name) {
  return v8::String::NewFromUtf8(isolate, name,
                                 v8::NewStringType::kInternalized)
      .ToLocalChecked();
}

// Defines an own data property without running setters a script may have
// put on the prototype chain.
inline void setField(v8::Local<v8::Context> context,
                     v8::Local<v8::Object> object, v8::Local<v8::Name> key,
                     v8::Local<v8::Value> value) {
  object->CreateDataProperty(context, key, value).FromMaybe(false);
}

// The value of an own property of object (a getter runs); empty when it has
// no such own property, or when asking or reading throws (the exception is
// then pending). Nothing on the prototype chain is consulted.
inline v8::Local<v8::Value> ownField(v8::Local<v8::Context> context,
                                     v8::Local<v8::Object> object,
                                     v8::Local<v8::Name> key) {
  v8::Local<v8::Value> value;
  if (!object->HasOwnProperty(context, key).FromMaybe(false) ||
      !object->Get(context, key).ToLocal(&value)) {
    return v8::Local<v8::Value>();
  }
  return value;
}
