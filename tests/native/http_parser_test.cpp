// The head parser, the chunked decoder and the PROXY header parser: the
// framing table read whole, in two pieces split at every place and byte by
// byte; every truncation of an accepted request is partial; the fields of
// parsed heads; limits and refusals that come before the end of the head.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "http/ChunkedDecoder.h"
#include "http/HttpParser.h"
#include "http/ProxyHeader.h"
#include "http_cases.h"

namespace {

// Drives the three parsers with complete, cut and faulty input and checks what they return: a byte
// count when done, -2 when more input is needed and -1 on refusal. The framing tests take their
// rows from the shared table and mostly go through frameRequest, while the others call the parsers
// directly. For heads, parse fills a Parsed, whose head points into its own headers array, so a
// copied Parsed would still refer to the first one's array.
struct Parsed {
  ssize_t result;
  HttpRequestHead head;
  HttpHeader headers[256];
};

// Gives the parser all the bytes in one call; the 0 says that none of them were looked at before.
// Out must be ready for use as a caller leaves it, since only the header array and its capacity
// are set here.
void parse(const std::string& bytes, Parsed* out,
           const HttpHeadLimits& limits = HttpHeadLimits()) {
  out->head.headers = out->headers;
  out->head.headerCapacity = 256;
  out->result =
      parseRequestHead(bytes.data(), bytes.size(), 0, limits, &out->head);
}

std::string header(const Parsed& parsed, size_t i) {
  const HttpHeader& h = parsed.head.headers[i];
  return std::string(h.name, h.nameLength) + "=" +
         std::string(h.value, h.valueLength);
}

TEST(HttpFraming, TableWhole) {
  std::vector<FramingCase> cases = loadFramingCases();
  // A table that cannot be opened loads as an empty list, and the loops over it would then pass
  // without checking a thing.
  ASSERT_GE(cases.size(), 100u);
  for (const FramingCase& c : cases) {
    EXPECT_EQ(frameRequest(c.request), c.expect) << c.name;
  }
}

TEST(HttpFraming, TableByteByByte) {
  for (const FramingCase& c : loadFramingCases()) {
    EXPECT_EQ(frameRequest(c.request, 1, 1), c.expect) << c.name;
  }
}

TEST(HttpFraming, TableSplitEverywhere) {
  for (const FramingCase& c : loadFramingCases()) {
    if (c.request.size() > 16384) continue;  // the byte-by-byte run has them
    // Starts at 1 because frameRequest takes a first piece of 0 as the whole input. After the cut,
    // all the rest arrives at once.
    for (size_t cut = 1; cut < c.request.size(); ++cut) {
      ASSERT_EQ(frameRequest(c.request, cut), c.expect)
          << c.name << " cut at " << cut;
    }
  }
}

// Every proper prefix of an accepted head is partial, never a refusal;
// every proper prefix of a complete chunked body is partial too.
TEST(HttpFraming, EveryTruncationIsPartial) {
  for (const FramingCase& c : loadFramingCases()) {
    if (c.expect.compare(0, 3, "ok ") != 0) continue;
    Parsed whole;
    parse(c.request, &whole);
    ASSERT_GT(whole.result, 0) << c.name;
    // Starts at 0: no input at all is partial as well.
    for (ssize_t n = 0; n < whole.result; ++n) {
      Parsed part;
      parse(c.request.substr(0, n), &part);
      ASSERT_EQ(part.result, -2) << c.name << " cut at " << n;
    }
    if (whole.head.framing != BodyFraming::kChunked) continue;
    // What follows the head may hold more than the body, such as the start of another request; end
    // marks where the body stops.
    std::string body = c.request.substr(whole.result);
    ChunkedDecoder complete(kTableBodyLimit);
    std::string scratch = body;
    size_t produced;
    ssize_t end =
        complete.decode(&scratch[0], scratch.size(), &scratch[0], &produced);
    // Some rows stop in the middle of their body on purpose, so there is no complete body to cut.
    if (end < 0) continue;
    for (ssize_t n = 0; n < end; ++n) {
      // A decoder remembers its place between calls, so each cut needs a new one. It also writes
      // over its input, hence the fresh copy of the body.
      ChunkedDecoder decoder(kTableBodyLimit);
      std::string cut = body.substr(0, n);
      ASSERT_EQ(decoder.decode(&cut[0], cut.size(), &cut[0], &produced), -2)
          << c.name << " body cut at " << n;
    }
  }
}

TEST(HttpHead, Fields) {
  const std::string head =
      "\r\nPOST /a?b=c HTTP/1.1\r\nHost: example:80\r\nX-Spaces: \t one two "
      "\t\r\n"
      "Connection: Upgrade, close\r\nUpgrade: websocket\r\nexpect: "
      "100-CONTINUE\r\n"
      "Content-Length: 12\r\n\r\n";
  // Kept in a named string for as long as the pointers in p are read.
  const std::string bytes = head + "body follows";
  Parsed p;
  parse(bytes, &p);
  // The count takes in the empty line sent ahead of the request and the one that ends the head,
  // but none of the body.
  ASSERT_EQ(p.result, static_cast<ssize_t>(head.size()));
  EXPECT_EQ(std::string(p.head.method, p.head.methodLength), "POST");
  EXPECT_EQ(std::string(p.head.target, p.head.targetLength), "/a?b=c");
  EXPECT_EQ(p.head.minorVersion, 1);
  ASSERT_EQ(p.head.headerCount, 6u);
  EXPECT_EQ(header(p, 0), "Host=example:80");
  // Blanks around a value are dropped and those inside it stay.
  EXPECT_EQ(header(p, 1), "X-Spaces=one two");
  // Names and values keep the case they were sent in, though the 100-continue below is recognised
  // in any case.
  EXPECT_EQ(header(p, 4), "expect=100-CONTINUE");
  EXPECT_EQ(p.head.framing, BodyFraming::kLength);
  EXPECT_EQ(p.head.contentLength, 12u);
  // The Connection field is a list: close and Upgrade both take effect.
  EXPECT_FALSE(p.head.keepAlive);
  EXPECT_TRUE(p.head.connectionUpgrade);
  EXPECT_TRUE(p.head.expectContinue);
  EXPECT_EQ(std::string(p.head.upgrade, p.head.upgradeLength), "websocket");
}

TEST(HttpHead, KeepAliveByVersion) {
  // Version 1.1 and later minor versions stay open unless told to close, and 1.0 closes unless
  // asked to stay. Close wins when both words are present, and it is found anywhere in the list
  // and in any case.
  struct {
    const char* head;
    bool keepAlive;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: x, CLOSE\r\n\r\n", false},
      {"GET / HTTP/1.0\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive, close\r\n\r\n", false},
      {"GET / HTTP/1.9\r\nHost: a\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    Parsed p;
    parse(c.head, &p);
    ASSERT_GT(p.result, 0) << c.head;
    EXPECT_EQ(p.head.keepAlive, c.keepAlive) << c.head;
  }
  Parsed old;
  parse("POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n",
        &old);
  ASSERT_GT(old.result, 0);
  EXPECT_FALSE(old.head.expectContinue);  // HTTP/1.0 clients wait for nothing
}

TEST(HttpHead, CallersLimits) {
  // The first row is at the limits for target and fields: /abc is 4 bytes and there are two
  // fields. Its request line has 17 characters, so the line limit does not apply there. X-Long
  // makes a line of 16 before its line end and is refused, although its head of 45 bytes is well
  // under 64.
  HttpHeadLimits small;
  small.maxHeaders = 2;
  small.maxTargetSize = 4;
  small.maxHeadSize = 64;
  small.maxLineSize = 16;
  struct {
    const char* head;
    ssize_t result;  // the length, or -status
  } cases[] = {
      {"GET /abc HTTP/1.1\r\nHost: a\r\nX: 1\r\n\r\n", 36},
      {"GET /abcd HTTP/1.1\r\nHost: a\r\n\r\n", -414},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: 1\r\nY: 2\r\n\r\n", -431},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-Long: 12345678\r\n\r\n", -431},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: "
       "1234567890123456789012345678901234567890\r\n\r\n",
       -431},
  };
  for (const auto& c : cases) {
    Parsed p;
    parse(c.head, &p, small);
    // Folds a refusal into the negative of its status so that one column holds both outcomes.
    EXPECT_EQ(p.result > 0 ? p.result : -p.head.status, c.result) << c.head;
  }
}

// Faults that stand before the end of the head are refused as soon as
// their byte arrives.
TEST(HttpHead, RefusedBeforeTheEnd) {
  // None of these heads is complete, so waiting for more would give -2. The 414 row has a target
  // of 8193 bytes with its slash; the check after the loop shows that 8192 is still allowed.
  struct {
    std::string prefix;
    int status;
  } cases[] = {
      {"\x16\x03\x01", 400},
      {"GET /" + std::string(8192, 'a'), 414},
      {std::string(33, 'M'), 501},
      {"GET /\x01", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\n" + std::string(65536, 'x'), 431},
  };
  for (const auto& c : cases) {
    Parsed p;
    parse(c.prefix, &p);
    EXPECT_EQ(p.result, -1) << c.prefix.substr(0, 20);
    EXPECT_EQ(p.head.status, c.status) << c.prefix.substr(0, 20);
  }
  // One byte less of the same is still partial.
  Parsed p;
  parse("GET /" + std::string(8191, 'a'), &p);
  EXPECT_EQ(p.result, -2);
}

TEST(HttpHead, HostValues) {
  // Only the form is judged. An empty host and an empty port are allowed, and brackets may hold an
  // IPv6 address or the v1.x form.
  const char* good[] = {"",       "a",         "a.b-c_d~",   "a:80",
                        "a:",     "[::1]",     "[::1]:8",    "[v1.x:y]",
                        "%41%42", "1.2.3.4:5", "!$&'()*+,;="};
  // A percent sign needs two hex digits, a port only digits, and nothing but a port may follow a
  // closing bracket.
  const char* bad[] = {"a b", "a@b",  "a/b",  "[::1",    "[]",     "[v1]",
                       "a%4", "a%zz", "a:8x", "a:80:80", "[::1]x", "[g::1]"};
  for (const char* h : good) EXPECT_TRUE(isHostValue(h, strlen(h))) << h;
  for (const char* h : bad) EXPECT_FALSE(isHostValue(h, strlen(h))) << h;
}

TEST(ChunkedDecoder, InPlaceAndApart) {
  const std::string body =
      "4\r\nWiki\r\n7;x=y\r\npedia i\r\nB\r\nn \r\nchunks.\r\n0\r\nT: "
      "v\r\n\r\nNEXT";
  std::string scratch = body;
  ChunkedDecoder inPlace(100);
  size_t produced = 0;
  ssize_t end =
      inPlace.decode(&scratch[0], scratch.size(), &scratch[0], &produced);
  // The last four bytes, NEXT, belong to whatever follows and must be left unread.
  ASSERT_EQ(end, static_cast<ssize_t>(body.size() - 4));
  EXPECT_EQ(scratch.substr(0, produced), "Wikipedia in \r\nchunks.");
  EXPECT_TRUE(inPlace.done());
  // The sizes are hexadecimal: 4 + 7 + 0xB is 22. The line end inside the last chunk is data and
  // counts.
  EXPECT_EQ(inPlace.total(), 22u);
  // Fed byte by byte into another buffer: the same data.
  ChunkedDecoder apart(100);
  std::string out;
  for (size_t i = 0; i < body.size(); ++i) {
    char data;
    // Sizes, extensions and trailers all arrive split here, so the decoder has to carry its state
    // over. A call yields one byte of data or none.
    ssize_t r = apart.decode(&body[i], 1, &data, &produced);
    out.append(&data, produced);
    if (r >= 0) {
      EXPECT_EQ(i, body.size() - 5);
      break;
    }
    ASSERT_EQ(r, -2);
  }
  EXPECT_EQ(out, "Wikipedia in \r\nchunks.");
}

TEST(ChunkedDecoder, LimitAtTheCrossingDigit) {
  ChunkedDecoder decoder(16);
  size_t produced;
  std::string input = "10\r\n";  // 16: exactly the limit
  EXPECT_EQ(decoder.decode(&input[0], input.size(), &input[0], &produced), -2);
  ChunkedDecoder over(16);
  // The size so far is 1 after the first digit and 0x11 after the second.
  input = "11";  // 17: refused at its second digit, before the line ends
  EXPECT_EQ(over.decode(&input[0], input.size(), &input[0], &produced), -1);
  EXPECT_EQ(over.status(), 413);
  // A failed decoder stays failed.
  EXPECT_EQ(over.decode(&input[0], input.size(), &input[0], &produced), -1);
}

// The result is the number of bytes the header takes, or -1 for a refusal. The port is compared
// only when there is an address.
struct ProxyCase {
  std::string bytes;
  ssize_t result;
  const char* address;  // null: the header names no client
  uint16_t port;
};

// Builds a binary header: a 12-byte signature, version 2 in the high half of the command byte, the
// family, and the body length with its high byte first. A body of 12 bytes thus gives 28 in all.
// The signature needs its explicit length because it contains a zero byte.
std::string v2(unsigned char command, unsigned char family,
               const std::string& body) {
  std::string out("\r\n\r\n\0\r\nQUIT\n", 12);
  out += static_cast<char>(0x20 | command);
  out += static_cast<char>(family);
  out += static_cast<char>(body.size() >> 8);
  out += static_cast<char>(body.size() & 0xff);
  return out + body;
}

TEST(ProxyHeader, Table) {
  std::string ipv4("\x0a\x00\x00\x01\x0a\x00\x00\x02\x30\x39\x00\x50", 12);
  std::string ipv6(16, '\0');
  ipv6[15] = 1;
  ipv6 += std::string(16, '\0') + std::string("\x01\xbb\x00\x50", 4);
  // An IPv4 address inside an IPv6 one; it is reported in its ::ffff: form, not shortened to
  // 127.0.0.1.
  std::string mapped =
      std::string(10, '\0') + "\xff\xff" + std::string("\x7f\x00\x00\x01", 4) +
      std::string(16, '\0') + std::string("\x00\x01\x00\x02", 4);
  // Command 0 and family 0x31 are accepted without naming a client, and so is UNKNOWN, whatever
  // follows it on the line. Bytes after the addresses are skipped but counted: 16 + 12 + 4 is 32.
  // A body too short for its family is refused, and so is an overlong text line that has not ended
  // yet.
  const ProxyCase cases[] = {
      {"PROXY TCP4 1.2.3.4 5.6.7.8 1234 80\r\nGET", 36, "1.2.3.4", 1234},
      {"PROXY TCP6 2001:DB8::1 ::1 65535 443\r\n", 38, "2001:db8::1", 65535},
      {"PROXY UNKNOWN\r\n", 15, nullptr, 0},
      {"PROXY UNKNOWN whatever it says\r\n", 32, nullptr, 0},
      {"PROXY TCP4 1.2.3.4 5.6.7.8 1234 80\n", -1, nullptr, 0},
      {"PROXY TCP4 01.2.3.4 5.6.7.8 1234 80\r\n", -1, nullptr, 0},
      {"PROXY TCP4 1.2.3.4 5.6.7.8 65536 80\r\n", -1, nullptr, 0},
      {"PROXY TCP4 1.2.3.4  5.6.7.8 1 80\r\n", -1, nullptr, 0},
      {"PROXY TCP4 1.2.3.4 5.6.7.8 1 80 9\r\n", -1, nullptr, 0},
      {"PROXY TCP4 ::1 5.6.7.8 1 80\r\n", -1, nullptr, 0},
      {"PROXY UDP4 1.2.3.4 5.6.7.8 1 80\r\n", -1, nullptr, 0},
      {"PROXY " + std::string(120, 'x'), -1, nullptr, 0},
      {"GET / HTTP/1.1\r\n", -1, nullptr, 0},
      {v2(1, 0x11, ipv4) + "GET", 28, "10.0.0.1", 12345},
      {v2(1, 0x21, ipv6), 52, "::1", 443},
      {v2(1, 0x21, mapped), 52, "::ffff:127.0.0.1", 1},
      {v2(0, 0x11, ipv4), 28, nullptr, 0},
      {v2(1, 0x31, std::string(216, 'u')), 232, nullptr, 0},
      {v2(1, 0x11, ipv4 + std::string("\x04\x00\x01z", 4)), 32, "10.0.0.1",
       12345},
      {v2(1, 0x11, ipv4.substr(0, 8)), -1, nullptr, 0},
      {v2(2, 0x11, ipv4), -1, nullptr, 0},
      {v2(1, 0x11, std::string(2049, 'x')), -1, nullptr, 0},
  };
  for (const ProxyCase& c : cases) {
    ProxyHeader header;
    ssize_t result = parseProxyHeader(c.bytes.data(), c.bytes.size(), &header);
    EXPECT_EQ(result, c.result) << c.bytes;
    if (result < 0) continue;
    EXPECT_EQ(header.hasAddress, c.address != nullptr) << c.bytes;
    if (c.address != nullptr) {
      EXPECT_STREQ(header.address, c.address);
      EXPECT_EQ(header.port, c.port);
    }
    // Every truncation of an accepted header is partial.
    for (ssize_t n = 0; n < result; ++n) {
      ASSERT_EQ(parseProxyHeader(c.bytes.data(), n, &header), -2)
          << c.bytes << " cut at " << n;
    }
  }
}

}  // namespace
