/*
 * Picks a coding from the client's weights, judges whether a content type gains from compression,
 * and wraps zlib and brotli behind one write() that appends to a string. makeCompressor() hands
 * out a compressor only after its start() succeeded, and write() relies on that. Each write()
 * drains the library completely before it returns, so the bytes appended so far can be sent and
 * decoded without waiting for the next piece.
 */
#include "http/ContentCoding.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <cstring>

#include "http/HttpParser.h"
#include "http/HttpText.h"

namespace {

// A weight "0", "0.5", "1", "1.000": thousandths, or -1 when malformed.
int parseWeight(const char* text, size_t length) {
  // Integers let weights be compared exactly: "0.5" is 0 + 5 * 100 = 500. Five characters hold the
  // three decimals that thousandths can express, and scale goes 100, 10, 1 with them.
  if (length == 0 || (text[0] != '0' && text[0] != '1')) return -1;
  int value = (text[0] - '0') * 1000;
  if (length == 1) return value;
  if (text[1] != '.' || length > 5) return -1;
  int scale = 100;
  for (size_t i = 2; i < length; ++i, scale /= 10) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value += (text[i] - '0') * scale;
  }
  // "1.5" adds up to 1500 and is refused here; "1.000" passes.
  return value > 1000 ? -1 : value;
}

// Compression level chosen for answers made as they are sent: fast enough
// for the loop, most of the gain of the higher levels on text.
constexpr int kGzipLevel = 6;
constexpr int kBrotliQuality = 5;
// A 256 KiB window keeps each brotli stream's memory to a few MiB.
constexpr int kBrotliWindow = 18;

class GzipCompressor : public Compressor {
 public:
  bool start() {
    // Zeroed allocator fields make zlib use its own malloc and free, so this must come before
    // deflateInit2.
    memset(&_stream, 0, sizeof _stream);
    // 16 + 15: a gzip wrapper around a 32 KiB window.
    _started = deflateInit2(&_stream, kGzipLevel, Z_DEFLATED, 16 + 15, 8,
                            Z_DEFAULT_STRATEGY) == Z_OK;
    return _started;
  }
  ~GzipCompressor() override {
    // A stream whose deflateInit2 failed has nothing to end.
    if (_started) deflateEnd(&_stream);
  }

  bool write(const char* data, size_t length, bool finish,
             std::string* out) override {
    _stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    _stream.avail_in = static_cast<uInt>(length);
    // A sync flush pushes out all input given so far, at a small cost in size, and keeps the
    // stream open; Z_FINISH also writes the gzip trailer.
    int flush = finish ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      size_t at = out->size();
      // The bound is an estimate of the space needed, not a promise once a flush is involved; if
      // the room runs out, the loop adds more. The extra 64 bytes leave room for the flush marker
      // even with no input left.
      size_t room = deflateBound(&_stream, _stream.avail_in) + 64;
      out->resize(at + room);
      _stream.next_out = reinterpret_cast<Bytef*>(&(*out)[at]);
      _stream.avail_out = static_cast<uInt>(room);
      int result = deflate(&_stream, flush);
      // Cuts the string back to what deflate really wrote, so the next round, or the caller,
      // appends right after it.
      out->resize(at + room - _stream.avail_out);
      if (result == Z_STREAM_END) return true;
      // Z_BUF_ERROR only means that no progress was possible, as when the round before filled its
      // room exactly and left nothing to do.
      if (result != Z_OK && result != Z_BUF_ERROR) return false;
      // Room left over proves that the flush is complete; a full buffer may hide pending output,
      // so the loop goes round again.
      if (_stream.avail_in == 0 && _stream.avail_out != 0) return true;
    }
  }

 private:
  z_stream _stream;
  bool _started = false;
};

class BrotliCompressor : public Compressor {
 public:
  bool start() {
    _state = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
    if (_state == nullptr) return false;
    BrotliEncoderSetParameter(_state, BROTLI_PARAM_QUALITY, kBrotliQuality);
    BrotliEncoderSetParameter(_state, BROTLI_PARAM_LGWIN, kBrotliWindow);
    BrotliEncoderSetParameter(_state, BROTLI_PARAM_MODE, BROTLI_MODE_TEXT);
    return true;
  }
  ~BrotliCompressor() override {
    if (_state != nullptr) BrotliEncoderDestroyInstance(_state);
  }

  bool write(const char* data, size_t length, bool finish,
             std::string* out) override {
    size_t availableIn = length;
    const uint8_t* nextIn = reinterpret_cast<const uint8_t*>(data);
    BrotliEncoderOperation operation =
        finish ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_FLUSH;
    for (;;) {
      // With no output space offered, the encoder keeps the result in its own buffer, and
      // BrotliEncoderTakeOutput lends it out. The lent bytes hold only until the next encoder
      // call, so they are appended at once.
      size_t availableOut = 0;
      if (!BrotliEncoderCompressStream(_state, operation, &availableIn, &nextIn,
                                       &availableOut, nullptr, nullptr)) {
        return false;
      }
      size_t size = 0;
      const uint8_t* output = BrotliEncoderTakeOutput(_state, &size);
      if (size > 0) out->append(reinterpret_cast<const char*>(output), size);
      // Input used up is not enough: output may still be waiting, and a finished stream must also
      // have written its last block.
      if (availableIn == 0 && !BrotliEncoderHasMoreOutput(_state) &&
          (!finish || BrotliEncoderIsFinished(_state))) {
        return true;
      }
    }
  }

 private:
  BrotliEncoderState* _state = nullptr;
};

}  // namespace

ContentCoding chooseCoding(const char* acceptEncoding, size_t length) {
  // -1 means not named, which differs from 0, a refusal.
  int gzip = -1;
  int brotli = -1;
  int any = -1;
  size_t i = 0;
  // The <= gives an empty header, or one ending in a comma, a last empty element; it matches no
  // coding, and i then passes length.
  while (i <= length) {
    size_t end = i;
    while (end < length && acceptEncoding[end] != ',') ++end;
    size_t a = i;
    while (a < end && isOws(acceptEncoding[a])) ++a;
    size_t name = a;
    while (name < end &&
           isTokenChar(static_cast<unsigned char>(acceptEncoding[name]))) {
      ++name;
    }
    // The weight, when a ";q=" parameter follows.
    int weight = 1000;
    size_t at = name;
    while (at < end && isOws(acceptEncoding[at])) ++at;
    if (at < end && acceptEncoding[at] == ';') {
      ++at;
      while (at < end && isOws(acceptEncoding[at])) ++at;
      if (at + 1 < end &&
          (acceptEncoding[at] == 'q' || acceptEncoding[at] == 'Q') &&
          acceptEncoding[at + 1] == '=') {
        size_t w = at + 2;
        size_t wEnd = w;
        while (wEnd < end && !isOws(acceptEncoding[wEnd]) &&
               acceptEncoding[wEnd] != ';') {
          ++wEnd;
        }
        weight = parseWeight(acceptEncoding + w, wEnd - w);
      } else {
        // Only a weight may come as the first parameter. An element with another one, or with a
        // malformed weight, is skipped as if it were not there.
        weight = -1;
      }
    }
    if (weight >= 0) {
      const char* token = acceptEncoding + a;
      size_t tokenLength = name - a;
      if (equalsLower(token, tokenLength, "gzip") ||
          equalsLower(token, tokenLength, "x-gzip")) {
        // When a coding is named twice, the later weight wins.
        gzip = weight;
      } else if (equalsLower(token, tokenLength, "br")) {
        brotli = weight;
      } else if (tokenLength == 1 && token[0] == '*') {
        any = weight;
      }
    }
    i = end + 1;
  }
  // "*" fills in only for codings still at -1. So "br;q=0, *" leaves brotli at 0, gives gzip 1000
  // and chooses gzip.
  if (gzip < 0) gzip = any;
  if (brotli < 0) brotli = any;
  if (brotli > 0 && brotli >= gzip) return ContentCoding::kBrotli;
  if (gzip > 0) return ContentCoding::kGzip;
  return ContentCoding::kIdentity;
}

const char* codingName(ContentCoding coding) {
  switch (coding) {
    case ContentCoding::kGzip:
      return "gzip";
    case ContentCoding::kBrotli:
      return "br";
    case ContentCoding::kIdentity:
      break;
  }
  return "identity";
}

bool isCompressibleType(const char* type, size_t length) {
  // The media type without parameters, in lower case.
  size_t end = 0;
  while (end < length && type[end] != ';' && !isOws(type[end])) ++end;
  char lower[128];
  // The strict bound keeps a place for the final NUL; a type of 128 characters or more counts as
  // not compressible.
  if (end == 0 || end >= sizeof lower) return false;
  for (size_t i = 0; i < end; ++i) {
    char c = type[i];
    lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  }
  lower[end] = '\0';
  if (strncmp(lower, "text/", 5) == 0) return true;
  static const char* const kTypes[] = {
      "application/json",          "application/javascript",
      "application/xml",           "image/svg+xml",
      "application/manifest+json", "application/x-javascript",
      "application/ld+json",
  };
  for (const char* known : kTypes) {
    if (strcmp(lower, known) == 0) return true;
  }
  auto endsWith = [&](const char* suffix) {
    size_t n = strlen(suffix);
    // end > n asks for something before the suffix, and also keeps the memcmp from starting ahead
    // of the buffer.
    return end > n && memcmp(lower + end - n, suffix, n) == 0;
  };
  return endsWith("+json") || endsWith("+xml");
}

std::unique_ptr<Compressor> makeCompressor(ContentCoding coding) {
  if (coding == ContentCoding::kGzip) {
    std::unique_ptr<GzipCompressor> gzip(new GzipCompressor);
    // If start() fails, the unique_ptr deletes the object, whose destructor copes with a stream
    // never opened, and control falls to the null below.
    if (gzip->start()) return gzip;
  } else if (coding == ContentCoding::kBrotli) {
    std::unique_ptr<BrotliCompressor> brotli(new BrotliCompressor);
    if (brotli->start()) return brotli;
  }
  return nullptr;
}
