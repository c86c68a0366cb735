// JSON text read into a tree, without the engine, for files the runtime
// reads itself (package.json): strictly as RFC 8259 has it, nesting
// bounded by the caller. Objects keep their keys in the order of the text
// (a later duplicate is kept too; member() finds the first), strings are
// UTF-8 (a lone surrogate escape reads as U+FFFD; other bytes pass as
// they are), numbers are checked and kept as their text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct JsonValue {
  enum Type : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
  Type type = kNull;
  // A string's text, a number's or a boolean's ("true", "false").
  std::string text;
  // Items of an array, values of an object (keys[i] names items[i]).
  std::vector<JsonValue> items;
  std::vector<std::string> keys;

  // The value of an object's first member named key, or null.
  const JsonValue* member(const char* key) const {
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) return &items[i];
    }
    return nullptr;
  }
};

// Reads data[0, length) as one JSON value, arrays and objects nested at
// most depthLimit deep. False when it is not exactly one JSON value (*out
// then holds what was read before the fault).
bool readJson(const char* data, size_t length, int depthLimit, JsonValue* out);
