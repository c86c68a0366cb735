// Small text helpers shared by the HTTP layer's parsers and writers.
#pragma once

#include <v8.h>

#include <cstddef>
#include <string>

// Optional whitespace as header values allow it: a space or a tab.
inline bool isOws(char c) { return c == ' ' || c == '\t'; }

// Moves *text past leading whitespace and shortens *length past trailing.
inline void trimOws(const char** text, size_t* length) {
  while (*length > 0 && isOws(**text)) {
    ++*text;
    --*length;
  }
  while (*length > 0 && isOws((*text)[*length - 1])) --*length;
}

// A string's UTF-8 bytes, with U+FFFD for lone surrogates.
inline void utf8Bytes(v8::Isolate* isolate, v8::Local<v8::String> string,
                      std::string* out) {
  int length = string->Utf8Length(isolate);
  out->resize(static_cast<size_t>(length));
  if (length > 0) {
    string->WriteUtf8(
        isolate, &(*out)[0], length, nullptr,
        v8::String::NO_NULL_TERMINATION | v8::String::REPLACE_INVALID_UTF8);
  }
}
