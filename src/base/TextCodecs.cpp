#include "base/TextCodecs.h"

namespace {

const char kBase64[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(char16_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

void encodeBase64(const uint8_t* data, size_t length, std::string* out) {
  out->reserve(out->size() + (length + 2) / 3 * 4);
  for (size_t i = 0; i < length; i += 3) {
    size_t count = length - i < 3 ? length - i : 3;
    uint32_t group = 0;
    for (size_t j = 0; j < 3; ++j) {
      group = (group << 8) | (j < count ? data[i + j] : 0);
    }
    out->push_back(kBase64[(group >> 18) & 63]);
    out->push_back(kBase64[(group >> 12) & 63]);
    out->push_back(count > 1 ? kBase64[(group >> 6) & 63] : '=');
    out->push_back(count > 2 ? kBase64[group & 63] : '=');
  }
}


bool decodeBase64(const char16_t* text, size_t length, std::string* out) {
  std::u16string clean;
  clean.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    char16_t c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') continue;
    clean.push_back(c);
  }
  if (clean.size() % 4 == 0 && !clean.empty() && clean.back() == '=') {
    clean.pop_back();
    if (clean.back() == '=') clean.pop_back();
  }
  if (clean.size() % 4 == 1) return false;
  out->reserve(out->size() + clean.size() / 4 * 3 + 2);
  uint32_t group = 0;
  int bits = 0;
  for (char16_t c : clean) {
    int value = base64Value(c);
    if (value < 0) return false;
    group = ((group << 6) | static_cast<uint32_t>(value)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((group >> bits) & 0xFF));
    }
  }
  return true;
}
