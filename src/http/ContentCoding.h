// Compression of answers: which coding a client accepts (Accept-Encoding
// with its weights), which content types are worth compressing, and the
// two compressors, gzip (zlib) and brotli, fed piece by piece.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

enum class ContentCoding { kIdentity, kGzip, kBrotli };

// The coding to answer with: the accepted one of brotli and gzip with the
// higher weight (brotli on a tie), identity when neither is accepted
// ("q=0" refuses a coding; "*" stands for those not named).
ContentCoding chooseCoding(const char* acceptEncoding, size_t length);

// The Content-Encoding token of a coding.
const char* codingName(ContentCoding coding);

// Text and structured text: text/*, JSON, JavaScript, XML, SVG and the
// +json and +xml types.
bool isCompressibleType(const char* type, size_t length);

class Compressor {
 public:
  virtual ~Compressor() = default;
  // Compresses data[0, length) and appends what comes out to *out; with
  // finish, also ends the stream. False when the library failed.
  virtual bool write(const char* data, size_t length, bool finish,
                     std::string* out) = 0;
};

// A compressor for gzip or brotli (null for identity, or when the library
// has no memory).
std::unique_ptr<Compressor> makeCompressor(ContentCoding coding);
