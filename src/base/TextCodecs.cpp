/*
 * Encodes and decodes base64, converts whole texts between UTF-8 and UTF-16, and gives the value
 * of a hex digit. The base64 functions append to the caller's string, while decodeUtf8 and
 * encodeUtf8 return a new one. No state is kept between calls: decodeUtf8 uses a fresh Utf8Decoder
 * each time.
 */
#include "base/TextCodecs.h"

namespace {

// A character's index here is its value in base64Value; the two must agree or decoding no longer
// reverses encoding.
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
      // Missing bytes count as zero: the single byte 0x4D gives the group 0x4D0000, written as
      // "TQ==".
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
  // Padding is dropped only when it fills the last group of four. In "TQ=" the sign stays and is
  // refused below as no base64 character.
  if (clean.size() % 4 == 0 && !clean.empty() && clean.back() == '=') {
    clean.pop_back();
    if (clean.back() == '=') clean.pop_back();
  }
  // One character left over carries six bits, too few for a byte.
  if (clean.size() % 4 == 1) return false;
  out->reserve(out->size() + clean.size() / 4 * 3 + 2);
  uint32_t group = 0;
  int bits = 0;
  for (char16_t c : clean) {
    int value = base64Value(c);
    if (value < 0) return false;
    // At most six bits wait between rounds, so 24 are ample. For "TQ" the values 19 and 16 give 12
    // bits: the top eight are 0x4D, the last four are dropped.
    group = ((group << 6) | static_cast<uint32_t>(value)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((group >> bits) & 0xFF));
    }
  }
  return true;
}

std::u16string decodeUtf8(const std::string& text) {
  std::u16string out;
  // Not fatal and nothing pending, so errors become U+FFFD and decode cannot return false.
  Utf8Decoder decoder(false, 0);
  decoder.decode(reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                 false, &out);
  return out;
}

std::string encodeUtf8(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() &&
        text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // The increment consumes the low half, so the loop does not see it again as a lone
      // surrogate.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
