// Arbitrary bytes through the JSON reader that package.json files (written
// by whoever ships an app) meet. Checked: what reads as JSON writes back
// as text that reads as the same tree, and the bound on nesting holds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/JsonText.h"

namespace {

// Reads each input into a JsonValue tree, writes an accepted tree back as text and reads that text
// again. Three recursive walks over a value's items do the work: depthOf measures the nesting,
// write makes the text and same compares the two trees. A failed check aborts, which the fuzzer
// reports as a crash, while input the reader refuses just ends the run.
constexpr int kDepthLimit = 32;

void check(bool condition) {
  if (!condition) abort();
}

void writeString(const std::string& text, std::string* out) {
  out->push_back('"');
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      char escape[8];
      snprintf(escape, sizeof(escape), "\\u%04x", c);
      *out += escape;
    } else {
      out->push_back(static_cast<char>(c));
    }
  }
  out->push_back('"');
}

void write(const JsonValue& value, std::string* out) {
  switch (value.type) {
    case JsonValue::kNull:
      *out += "null";
      break;
    // The text holds the value's spelling and goes out verbatim, because same compares spellings,
    // not numeric values.
    case JsonValue::kBool:
    case JsonValue::kNumber:
      *out += value.text;
      break;
    case JsonValue::kString:
      writeString(value.text, out);
      break;
    case JsonValue::kArray:
      out->push_back('[');
      for (size_t i = 0; i < value.items.size(); ++i) {
        if (i > 0) out->push_back(',');
        write(value.items[i], out);
      }
      out->push_back(']');
      break;
    case JsonValue::kObject:
      out->push_back('{');
      for (size_t i = 0; i < value.items.size(); ++i) {
        if (i > 0) out->push_back(',');
        // keys[i] names items[i], so the two vectors must stay the same length and in the same
        // order.
        writeString(value.keys[i], out);
        out->push_back(':');
        write(value.items[i], out);
      }
      out->push_back('}');
      break;
  }
}

bool same(const JsonValue& a, const JsonValue& b) {
  if (a.type != b.type || a.text != b.text || a.keys != b.keys ||
      a.items.size() != b.items.size()) {
    return false;
  }
  for (size_t i = 0; i < a.items.size(); ++i) {
    if (!same(a.items[i], b.items[i])) return false;
  }
  return true;
}

// A scalar or an empty container has depth 0, and [[1]] has depth 2.
int depthOf(const JsonValue& value) {
  int deepest = 0;
  for (const JsonValue& item : value.items) {
    int depth = depthOf(item) + 1;
    if (depth > deepest) deepest = depth;
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  JsonValue value;
  if (!readJson(reinterpret_cast<const char*>(data), size, kDepthLimit,
                &value)) {
    return 0;
  }
  check(depthOf(value) <= kDepthLimit);
  std::string text;
  write(value, &text);
  JsonValue again;
  check(readJson(text.data(), text.size(), kDepthLimit, &again));
  check(same(value, again));
  return 0;
}
