// Arbitrary bytes through the UTF-8 decoder and base64, as TextDecoder,
// atob and btoa meet them. The first byte chooses where a stream is cut.
// Checked: a stream cut anywhere decodes to what the whole input decodes
// to; the text has no lone surrogates; fatal decoding either gives the
// same text or stops at an error the replacing decoder shows as U+FFFD;
// decoding the UTF-8 of the text gives the text again; base64 of the bytes
// decodes to the bytes, and whatever decodes as base64 encodes back to a
// text that decodes to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/TextCodecs.h"

namespace {

void check(bool condition) {
  if (!condition) abort();
}

std::u16string decode(const uint8_t* data, size_t length, bool fatal,
                      bool* ok) {
  Utf8Decoder decoder(fatal, 0);
  std::u16string text;
  *ok = decoder.decode(data, length, false, &text);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t cut = data[0] % size;
  const uint8_t* bytes = data + 1;
  size_t length = size - 1;
  if (cut > length) cut = length;

  bool ok;
  std::u16string whole = decode(bytes, length, false, &ok);
  check(ok);
  for (size_t i = 0; i < whole.size(); ++i) {
    char16_t c = whole[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      check(i + 1 < whole.size() && whole[i + 1] >= 0xDC00 &&
            whole[i + 1] <= 0xDFFF);
      ++i;
    } else {
      check(!(c >= 0xDC00 && c <= 0xDFFF));
    }
  }

  // The same bytes as a stream of three pieces, the middle one empty.
  Utf8Decoder stream(false, 0);
  std::u16string pieces;
  check(stream.decode(bytes, cut, true, &pieces));
  Utf8Decoder resumed(false, stream.pending());
  check(resumed.decode(nullptr, 0, true, &pieces));
  Utf8Decoder last(false, resumed.pending());
  check(last.decode(bytes + cut, length - cut, false, &pieces));
  check(pieces == whole);

  std::u16string strict = decode(bytes, length, true, &ok);
  if (ok) {
    check(strict == whole);
  } else {
    check(whole.compare(0, strict.size(), strict) == 0);
    check(strict.size() < whole.size() && whole[strict.size()] == 0xFFFD);
  }

  std::string again = encodeUtf8(whole);
  std::u16string twice = decode(reinterpret_cast<const uint8_t*>(again.data()),
                                again.size(), true, &ok);
  check(ok && twice == whole);

  std::string base64;
  encodeBase64(bytes, length, &base64);
  std::u16string base64Text(base64.begin(), base64.end());
  std::string decoded;
  check(decodeBase64(base64Text.data(), base64Text.size(), &decoded));
  check(decoded == std::string(reinterpret_cast<const char*>(bytes), length));

  std::u16string asText(bytes, bytes + length);
  std::string fromText;
  if (decodeBase64(asText.data(), asText.size(), &fromText)) {
    std::string reencoded;
    encodeBase64(reinterpret_cast<const uint8_t*>(fromText.data()),
                 fromText.size(), &reencoded);
    std::u16string reencodedText(reencoded.begin(), reencoded.end());
    std::string roundTrip;
    check(decodeBase64(reencodedText.data(), reencodedText.size(), &roundTrip));
    check(roundTrip == fromText);
  }
  return 0;
}
