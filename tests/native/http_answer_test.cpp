// The pure parts of answers: HTTP dates both ways, the answer head's
// checks and limits, the coding a client accepts and the compressors (a
// round trip through zlib's and brotli's decoders), and the rules for
// files (ranges, entity tags, conditional requests), in tables.
#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>

#include "http/ContentCoding.h"
#include "http/HttpAnswer.h"
#include "http/StaticFile.h"

namespace {

// Runs tables of inputs through the functions that shape an HTTP answer and compares each result
// with the one written beside it. Most tables fold a result into one value or string, such as -1
// for a refused date or "206 10+10" for a file answer, so that one comparison covers both verdict
// and numbers. The compressors are checked by decoding their output with gunzip and unbrotli,
// which give "(broken)" for a stream that does not decode to its end. The tests share no state,
// and each builds the objects it needs.
TEST(HttpDates, BothWays) {
  // A date in this form is 29 characters long, and the last byte is for the terminator.
  char text[30];
  formatHttpDate(784111777, text);
  EXPECT_STREQ(text, "Sun, 06 Nov 1994 08:49:37 GMT");
  formatHttpDate(0, text);
  EXPECT_STREQ(text, "Thu, 01 Jan 1970 00:00:00 GMT");
  formatHttpDate(951782400, text);  // a leap day
  EXPECT_STREQ(text, "Tue, 29 Feb 2000 00:00:00 GMT");
  // The first three rows are one moment in the three forms HTTP allows; the last of them pads a
  // one-digit day with a space. The row for the 16th is 864000 seconds, ten days, after the 6th.
  // It still says Sun although that day was a Wednesday, so the weekday is not held against the
  // date.
  struct {
    const char* text;
    int64_t seconds;  // -1: refused
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun Nov 16 08:49:37 1994", 784975777},
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
      {"Sun, 06 Nov 1994 08:49:37 UTC", -1},
      {"Sun, 6 Nov 1994 08:49:37 GMT", -1},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", -1},
      {"Sun, 06 Foo 1994 08:49:37 GMT", -1},
      {"Sun, 06 Nov 1994 25:49:37 GMT", -1},
      {"", -1},
      {"yesterday", -1},
  };
  for (const auto& c : cases) {
    int64_t seconds = -1;
    bool ok = parseHttpDate(c.text, strlen(c.text), &seconds);
    EXPECT_EQ(ok ? seconds : -1, c.seconds) << c.text;
  }
}

TEST(AnswerHead, FieldsCheckedAndBounded) {
  // Room for three fields and 40 bytes. The status line and Date already take 61 bytes, so they
  // count towards neither limit.
  AnswerHead head(3, 40);
  head.start(404, 0);
  EXPECT_EQ(
      head.bytes(),
      "HTTP/1.1 404 Not Found\r\nDate: Thu, 01 Jan 1970 00:00:00 GMT\r\n");
  EXPECT_TRUE(head.add("X-A", 3, "one\ttwo", 7));
  EXPECT_FALSE(head.add("X-B", 3, "a\r\nInjected: 1", 15));
  EXPECT_FALSE(head.add("X-B", 3, "a\nb", 3));
  // The explicit length keeps the zero byte, which would otherwise end the string at "a". The
  // temporary lives until the call returns.
  EXPECT_FALSE(head.add("X-B", 3, std::string("a\0b", 3).data(), 3));
  EXPECT_FALSE(head.add("X B", 3, "1", 1));
  EXPECT_FALSE(head.add("", 0, "1", 1));
  EXPECT_FALSE(
      head.add("X-C", 3, std::string(40, 'c').data(), 40));  // over the bytes
  EXPECT_TRUE(head.add("X-D", 3, "caf\xc3\xa9", 5));  // bytes above 127 pass
  EXPECT_TRUE(head.add("X-E", 3, "", 0));
  EXPECT_FALSE(head.add("X-F", 3, "1", 1));  // a fourth field
  // Refused fields take no place in the count: only X-A, X-D and X-E are in.
  EXPECT_EQ(head.fields(), 3u);
  EXPECT_EQ(head.bytes().find("Injected"), std::string::npos);
  // 418 shows the fallback: a status without a phrase of its own gets that of its class.
  EXPECT_STREQ(reasonPhrase(418), "Client Error");
  EXPECT_FALSE(statusAllowsBody(204));
  EXPECT_FALSE(statusAllowsBody(304));
  EXPECT_FALSE(statusAllowsBody(101));
  EXPECT_TRUE(statusAllowsBody(200));
  EXPECT_TRUE(isServerHeader("Transfer-Encoding", 17));
  EXPECT_FALSE(isServerHeader("Content-Type", 12));
}

TEST(ContentCoding, WhatTheClientTakes) {
  // The highest weight wins and brotli wins a tie. A weight of 0 refuses a coding, and * stands
  // for the codings not named, so "*, br;q=0" leaves gzip. An entry with a weight above 1, more
  // than three decimals or an unknown parameter is dropped, which leaves identity when nothing
  // else was offered.
  struct {
    const char* accept;
    ContentCoding coding;
  } cases[] = {
      {"", ContentCoding::kIdentity},
      {"gzip", ContentCoding::kGzip},
      {"br", ContentCoding::kBrotli},
      {"gzip, deflate, br", ContentCoding::kBrotli},
      {"gzip;q=1.0, br;q=0.5", ContentCoding::kGzip},
      {"gzip; q=0.5, br ;q=0.5", ContentCoding::kBrotli},
      {"br;q=0, gzip", ContentCoding::kGzip},
      {"gzip;q=0, br;q=0", ContentCoding::kIdentity},
      {"*", ContentCoding::kBrotli},
      {"*;q=0", ContentCoding::kIdentity},
      {"*, br;q=0", ContentCoding::kGzip},
      {"identity", ContentCoding::kIdentity},
      {"GZIP", ContentCoding::kGzip},
      {"x-gzip", ContentCoding::kGzip},
      {"gzip;q=2", ContentCoding::kIdentity},
      {"gzip;q=0.0001", ContentCoding::kIdentity},
      {"gzip;level=1", ContentCoding::kIdentity},
      {"deflate", ContentCoding::kIdentity},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chooseCoding(c.accept, strlen(c.accept)), c.coding) << c.accept;
  }
  const char* compressible[] = {
      "text/html; charset=utf-8",     "TEXT/CSS",      "application/json",
      "application/ld+json",          "image/svg+xml", "application/atom+xml",
      "text/javascript;charset=utf-8"};
  // "+json" is here because a suffix counts only as part of a full type, as in
  // application/ld+json.
  const char* other[] = {"image/png",
                         "application/octet-stream",
                         "application/zip",
                         "video/mp4",
                         "",
                         "+json"};
  for (const char* type : compressible)
    EXPECT_TRUE(isCompressibleType(type, strlen(type))) << type;
  for (const char* type : other)
    EXPECT_FALSE(isCompressibleType(type, strlen(type))) << type;
}

std::string gunzip(const std::string& data) {
  z_stream stream;
  // Zeroed allocator fields make zlib use its own allocator; they must be set before inflateInit2.
  memset(&stream, 0, sizeof stream);
  // 15 is the largest window and adding 16 makes zlib expect a gzip header and trailer instead of
  // its own.
  inflateInit2(&stream, 16 + 15);
  std::string out(1 << 22, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
  stream.avail_out = static_cast<uInt>(out.size());
  // The single call must finish the stream, so the output buffer has to hold all of the text. A
  // stream without its trailer does not reach Z_STREAM_END.
  int result = inflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  inflateEnd(&stream);
  return result == Z_STREAM_END ? out : "(broken)";
}

std::string unbrotli(const std::string& data) {
  std::string out(1 << 22, '\0');
  // Goes in as the room available and comes back as the number of bytes decoded.
  size_t size = out.size();
  if (BrotliDecoderDecompress(data.size(),
                              reinterpret_cast<const uint8_t*>(data.data()),
                              &size, reinterpret_cast<uint8_t*>(&out[0])) !=
      BROTLI_DECODER_RESULT_SUCCESS) {
    return "(broken)";
  }
  out.resize(size);
  return out;
}

// Written in pieces, as answers are sent: the pieces joined decode to the
// text, and the text shrinks.
TEST(ContentCoding, CompressorsInPieces) {
  // The text is 417930 bytes, which makes six full pieces and a last one of 24714. The lines
  // repeat every 97, about 2 KB, well inside the compressors' windows, so a tenfold gain is a
  // modest demand even with a flush after each piece.
  std::string text;
  for (int i = 0; i < 20000; ++i)
    text += "line " + std::to_string(i % 97) + " of some text\n";
  for (ContentCoding coding : {ContentCoding::kGzip, ContentCoding::kBrotli}) {
    std::unique_ptr<Compressor> compressor = makeCompressor(coding);
    ASSERT_TRUE(compressor != nullptr);
    std::string out;
    size_t piece = 65536;
    for (size_t at = 0; at < text.size(); at += piece) {
      std::string part;
      // Only the piece that reaches the end of the text may close the stream; without it the
      // decoders would report a broken one.
      bool last = at + piece >= text.size();
      ASSERT_TRUE(compressor->write(
          text.data() + at, std::min(piece, text.size() - at), last, &part));
      // Every piece is flushed, so a client can use it at once.
      EXPECT_FALSE(part.empty());
      out += part;
    }
    EXPECT_LT(out.size(), text.size() / 10);
    EXPECT_EQ(coding == ContentCoding::kGzip ? gunzip(out) : unbrotli(out),
              text);
    // Nothing but the end.
    std::unique_ptr<Compressor> empty = makeCompressor(coding);
    std::string ending;
    // An empty body must still give a complete stream, since a client told of a coding will try to
    // decode it.
    ASSERT_TRUE(empty->write(nullptr, 0, true, &ending));
    EXPECT_EQ(
        coding == ContentCoding::kGzip ? gunzip(ending) : unbrotli(ending), "");
  }
  EXPECT_TRUE(makeCompressor(ContentCoding::kIdentity) == nullptr);
}

TEST(StaticFile, Ranges) {
  // Both ends are inclusive. A suffix counts from the end, so -100 of 1000 bytes starts at 900,
  // and one longer than the file starts at 0. A well-formed range that reaches no byte is "none",
  // and so is a start too large for 64 bits, which must not wrap round. Malformed, reversed or
  // multiple ranges are ignored and the whole file is sent.
  struct {
    const char* header;
    uint64_t size;
    const char* verdict;  // "whole", "none" or "first-last"
  } cases[] = {
      {"bytes=0-99", 1000, "0-99"},
      {"bytes=500-", 1000, "500-999"},
      {"bytes=-100", 1000, "900-999"},
      {"bytes=-5000", 1000, "0-999"},
      {"bytes=900-5000", 1000, "900-999"},
      {"bytes= 1-2 ", 1000, "1-2"},
      {"bytes=1000-", 1000, "none"},
      {"bytes=-0", 1000, "none"},
      {"bytes=-1", 0, "none"},
      {"bytes=99999999999999999999999-", 1000, "none"},
      {"bytes=5-1", 1000, "whole"},
      {"bytes=0-1,5-6", 1000, "whole"},
      {"bytes=-", 1000, "whole"},
      {"items=0-1", 1000, "whole"},
      {"bytes=a-b", 1000, "whole"},
      {"bytes=+1-2", 1000, "whole"},
  };
  for (const auto& c : cases) {
    uint64_t first = 0;
    uint64_t last = 0;
    RangeVerdict verdict =
        parseRange(c.header, strlen(c.header), c.size, &first, &last);
    std::string seen = verdict == RangeVerdict::kWhole ? "whole"
                       : verdict == RangeVerdict::kUnsatisfiable
                           ? "none"
                           : std::to_string(first) + "-" + std::to_string(last);
    EXPECT_EQ(seen, c.verdict) << c.header;
  }
}

TEST(StaticFile, Conditions) {
  const double modified = 1700000000123.0;  // milliseconds
  // Size and time in hexadecimal: 0x400 is 1024 and 0x18bcfe5687b is 1700000000123.
  const std::string etag = "\"400-18bcfe5687b\"";
  EXPECT_EQ(entityTag(1024, modified), etag);
  // True means that a listed tag matches. A W/ prefix makes no difference, and * matches any tag.
  EXPECT_TRUE(noneMatch(etag.data(), etag.size(), etag));
  const std::string list = "\"x\", W/" + etag;
  EXPECT_TRUE(noneMatch(list.data(), list.size(), etag));
  EXPECT_TRUE(noneMatch(" * ", 3, etag));
  EXPECT_FALSE(noneMatch("\"x\"", 3, etag));
  // If-None-Match outranks If-Modified-Since, so a tag that differs gives 200 even when the date
  // alone would give 304. Dates compare in whole seconds: the file's extra 123 ms do not make it
  // newer than 22:13:20. A 304 is decided before the range is looked at, HEAD ignores ranges, and
  // an If-Range that does not match brings the whole file.
  struct {
    const char* ifNoneMatch;
    const char* ifModifiedSince;
    const char* range;
    const char* ifRange;
    bool head;
    const char* answer;  // status and the bytes sent
  } cases[] = {
      {nullptr, nullptr, nullptr, nullptr, false, "200 0+1024"},
      {"\"400-18bcfe5687b\"", nullptr, nullptr, nullptr, false, "304 0+0"},
      {"\"other\"", "Tue, 14 Nov 2023 22:13:20 GMT", nullptr, nullptr, false,
       "200 0+1024"},
      {nullptr, "Tue, 14 Nov 2023 22:13:20 GMT", nullptr, nullptr, false,
       "304 0+0"},
      {nullptr, "Tue, 14 Nov 2023 22:13:19 GMT", nullptr, nullptr, false,
       "200 0+1024"},
      {nullptr, "not a date", nullptr, nullptr, false, "200 0+1024"},
      {nullptr, nullptr, "bytes=10-19", nullptr, false, "206 10+10"},
      {nullptr, nullptr, "bytes=10-19", nullptr, true, "200 0+1024"},
      {nullptr, nullptr, "bytes=10-19", "\"400-18bcfe5687b\"", false,
       "206 10+10"},
      {nullptr, nullptr, "bytes=10-19", "Tue, 14 Nov 2023 22:13:20 GMT", false,
       "206 10+10"},
      {nullptr, nullptr, "bytes=10-19", "\"older\"", false, "200 0+1024"},
      {nullptr, nullptr, "bytes=2000-", nullptr, false, "416 0+0"},
      {"\"400-18bcfe5687b\"", nullptr, "bytes=2000-", nullptr, false,
       "304 0+0"},
  };
  for (const auto& c : cases) {
    FileRequest request;
    // A null pointer with length 0 stands for a header the request did not carry.
    auto set = [](const char* value, const char** field, size_t* length) {
      *field = value;
      *length = value != nullptr ? strlen(value) : 0;
    };
    set(c.ifNoneMatch, &request.ifNoneMatch, &request.ifNoneMatchLength);
    set(c.ifModifiedSince, &request.ifModifiedSince,
        &request.ifModifiedSinceLength);
    set(c.range, &request.range, &request.rangeLength);
    set(c.ifRange, &request.ifRange, &request.ifRangeLength);
    request.head = c.head;
    FileAnswer answer;
    judgeFileRequest(request, 1024, modified, &answer);
    EXPECT_EQ(std::to_string(answer.status) + " " +
                  std::to_string(answer.first) + "+" +
                  std::to_string(answer.length),
              c.answer)
        << (c.range ? c.range : "")
        << (c.ifModifiedSince ? c.ifModifiedSince : "");
    // Set whatever the status, for 304 and 416 as well.
    EXPECT_EQ(answer.lastModified, "Tue, 14 Nov 2023 22:13:20 GMT");
  }
  // The extension is matched without regard to case and is taken after the last dot of the last
  // path segment, so the dot in dir.d does not count.
  EXPECT_STREQ(contentTypeOf("a/b/style.CSS", 13), "text/css; charset=utf-8");
  EXPECT_STREQ(contentTypeOf("archive.tar.gz", 14), "application/gzip");
  EXPECT_STREQ(contentTypeOf("README", 6), "application/octet-stream");
  EXPECT_STREQ(contentTypeOf("dir.d/file", 10), "application/octet-stream");
}

}  // namespace
