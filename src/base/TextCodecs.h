// Text codecs without engine or loop: UTF-8 decoding as the web platform
// defines it (TextDecoder), the web platform's base64 (atob, btoa), and the
// value of a hexadecimal digit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The web platform's UTF-8 decoder for one call: each maximal invalid
// subsequence becomes one U+FFFD, or fails the call when fatal is set. The
// bytes of a character still incomplete at the end of a streaming call are
// kept, packed in 32 bits (count in the top byte, then up to three bytes),
// for the next call on the same stream.
class Utf8Decoder {
 public:
  Utf8Decoder(bool fatal, uint32_t pending) : _fatal(fatal) {
    _pendingCount = pending >> 24;
    for (uint32_t i = 0; i < _pendingCount; ++i) {
      _pendingBytes[i] = static_cast<uint8_t>(pending >> (8 * i));
    }
  }

  // Appends the text of the kept bytes and of bytes to out; without stream
  // an incomplete character at the end is an error. False at the first
  // error when fatal (out then holds what came before it).
  bool decode(const uint8_t* bytes, size_t length, bool stream,
              std::u16string* out) {
    // The kept bytes first, then the new ones, through the same machine.
    uint8_t kept[3];
    uint32_t keptCount = _pendingCount;
    for (uint32_t i = 0; i < keptCount; ++i) kept[i] = _pendingBytes[i];
    _pendingCount = 0;
    for (uint32_t i = 0; i < keptCount; ++i) {
      if (!step(kept[i], out)) return false;
    }
    for (size_t i = 0; i < length; ++i) {
      if (!step(bytes[i], out)) return false;
    }
    if (_needed != 0 && !stream) {
      // The stream ends inside a character.
      _needed = 0;
      _pendingCount = 0;
      if (!error(out)) return false;
    }
    return true;
  }

  // The incomplete character, packed.
  uint32_t pending() const {
    uint32_t packed = _pendingCount << 24;
    for (uint32_t i = 0; i < _pendingCount; ++i) {
      packed |= static_cast<uint32_t>(_pendingBytes[i]) << (8 * i);
    }
    return packed;
  }

 private:
  bool error(std::u16string* out) {
    if (_fatal) return false;
    out->push_back(0xFFFD);
    return true;
  }

  void emit(uint32_t codePoint, std::u16string* out) {
    if (codePoint < 0x10000) {
      out->push_back(static_cast<char16_t>(codePoint));
    } else {
      codePoint -= 0x10000;
      out->push_back(static_cast<char16_t>(0xD800 + (codePoint >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF)));
    }
  }

  bool step(uint8_t byte, std::u16string* out) {
    if (_needed == 0) {
      if (byte <= 0x7F) {
        out->push_back(byte);
        return true;
      }
      if (byte >= 0xC2 && byte <= 0xDF) {
        _needed = 1;
        _codePoint = byte & 0x1F;
      } else if (byte >= 0xE0 && byte <= 0xEF) {
        if (byte == 0xE0) _lower = 0xA0;
        if (byte == 0xED) _upper = 0x9F;
        _needed = 2;
        _codePoint = byte & 0x0F;
      } else if (byte >= 0xF0 && byte <= 0xF4) {
        if (byte == 0xF0) _lower = 0x90;
        if (byte == 0xF4) _upper = 0x8F;
        _needed = 3;
        _codePoint = byte & 0x07;
      } else {
        return error(out);
      }
      _pendingBytes[0] = byte;
      _pendingCount = 1;
      return true;
    }
    if (byte < _lower || byte > _upper) {
      // The character so far is one error; the byte starts afresh.
      reset();
      if (!error(out)) return false;
      return step(byte, out);
    }
    _lower = 0x80;
    _upper = 0xBF;
    _codePoint = (_codePoint << 6) | (byte & 0x3F);
    _pendingBytes[_pendingCount++] = byte;
    if (++_seen == _needed) {
      emit(_codePoint, out);
      reset();
    }
    return true;
  }

  void reset() {
    _codePoint = 0;
    _needed = 0;
    _seen = 0;
    _lower = 0x80;
    _upper = 0xBF;
    _pendingCount = 0;
  }

  bool _fatal;
  uint32_t _codePoint = 0;
  uint32_t _needed = 0;
  uint32_t _seen = 0;
  uint8_t _lower = 0x80;
  uint8_t _upper = 0xBF;
  uint8_t _pendingBytes[4] = {0, 0, 0, 0};
  uint32_t _pendingCount = 0;
};

// UTF-16 of UTF-8 text, invalid bytes replaced by U+FFFD.
std::u16string decodeUtf8(const std::string& text);

// UTF-8 of UTF-16 text; lone surrogates become U+FFFD.
std::string encodeUtf8(const std::u16string& text);

// Base64 of bytes, padded with "=".
void encodeBase64(const uint8_t* data, size_t length, std::string* out);

// The web platform's forgiving base64 decoding: ASCII whitespace is
// skipped, padding is optional but must be right when present. Appends
// the bytes to out; false when text is not base64.
bool decodeBase64(const char16_t* text, size_t length, std::string* out);

// The value of a hexadecimal digit (either case), or -1 for any other
// character.
int hexDigitValue(char c);
