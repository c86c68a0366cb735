/*
 * Recognises a PROXY header in the first bytes of a connection and takes the client's address and
 * port from it. parseProxyHeader picks the binary or the text parser by the opening bytes, and
 * both turn the source address into text through formatAddress. Nothing is kept between calls:
 * after -2 the caller comes again with the same bytes and more behind them, and parsing starts
 * over.
 */
#include "http/ProxyHeader.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace {

const char kV2Signature[12] = {'\r', '\n', '\r', '\n', '\0', '\r',
                               '\n', 'Q',  'U',  'I',  'T',  '\n'};
const char kV1Prefix[] = "PROXY ";

// Whether the buffer so far agrees with the start of prefix.
bool startsLike(const char* buffer, size_t length, const char* prefix,
                size_t prefixLength) {
  // Only the shorter of the two lengths is compared, so "PRO" agrees with "PROXY " and the caller
  // can wait for the rest instead of refusing.
  size_t n = length < prefixLength ? length : prefixLength;
  return memcmp(buffer, prefix, n) == 0;
}

// A decimal number without leading zeros (but "0") of at most maxValue.
bool parseDecimal(const char* text, size_t length, uint32_t maxValue,
                  uint32_t* out) {
  // Five digits at most keep value within 99999, so the sum below cannot overflow.
  if (length == 0 || length > 5 || (length > 1 && text[0] == '0')) return false;
  uint32_t value = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + static_cast<uint32_t>(text[i] - '0');
  }
  if (value > maxValue) return false;
  *out = value;
  return true;
}

// Dotted-quad IPv4 with no leading zeros.
bool parseIpv4(const char* text, size_t length, unsigned char bytes[4]) {
  size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    size_t end = at;
    while (end < length && text[end] != '.') ++end;
    uint32_t value;
    if (!parseDecimal(text + at, end - at, 255, &value)) return false;
    bytes[part] = static_cast<unsigned char>(value);
    if (part < 3 && end == length) return false;
    at = end + 1;
  }
  return at == length + 1;
}

bool parseIpv6(const char* text, size_t length, unsigned char bytes[16]) {
  char copy[64];
  // inet_pton wants a terminated string, but the field sits inside a longer line, hence the copy
  // with one byte kept for the NUL.
  if (length == 0 || length >= sizeof(copy)) return false;
  memcpy(copy, text, length);
  copy[length] = '\0';
  return inet_pton(AF_INET6, copy, bytes) == 1;
}

void formatAddress(int family, const unsigned char* bytes, ProxyHeader* out) {
  if (inet_ntop(family, bytes, out->address, sizeof(out->address)) != nullptr) {
    out->hasAddress = true;
  }
}

ssize_t parseV1(const char* buffer, size_t length, ProxyHeader* out) {
  size_t window = length < kMaxV1Line ? length : kMaxV1Line;
  const void* found = memchr(buffer, '\n', window);
  // A full window without a line feed can no longer become a valid line; a shorter one may still
  // be completed.
  if (found == nullptr) return window == kMaxV1Line ? -1 : -2;
  size_t lf = static_cast<const char*>(found) - buffer;
  if (lf < 1 || buffer[lf - 1] != '\r') return -1;
  size_t end = lf - 1;
  // The fields after "PROXY ", one space apart.
  const char* fields[6];
  size_t sizes[6];
  size_t count = 0;
  size_t at = sizeof(kV1Prefix) - 1;
  // There is room for six fields, one more than a valid line has, so a surplus field shows in
  // count. Two spaces in a row give an empty field, which the address and port parsers refuse.
  while (at <= end && count < 6) {
    size_t stop = at;
    while (stop < end && buffer[stop] != ' ') ++stop;
    fields[count] = buffer + at;
    sizes[count] = stop - at;
    ++count;
    at = stop + 1;
  }
  // Whatever follows UNKNOWN is skipped unread; the line is consumed and out keeps hasAddress
  // false.
  if (count >= 1 && sizes[0] == 7 && memcmp(fields[0], "UNKNOWN", 7) == 0) {
    return static_cast<ssize_t>(lf + 1);
  }
  if (count != 5 || at != end + 1) return -1;
  unsigned char source[16];
  unsigned char destination[16];
  int family;
  if (sizes[0] == 4 && memcmp(fields[0], "TCP4", 4) == 0) {
    family = AF_INET;
    // The destination is checked for form only; just the source is handed on.
    if (!parseIpv4(fields[1], sizes[1], source) ||
        !parseIpv4(fields[2], sizes[2], destination)) {
      return -1;
    }
  } else if (sizes[0] == 4 && memcmp(fields[0], "TCP6", 4) == 0) {
    family = AF_INET6;
    if (!parseIpv6(fields[1], sizes[1], source) ||
        !parseIpv6(fields[2], sizes[2], destination)) {
      return -1;
    }
  } else {
    return -1;
  }
  uint32_t sourcePort;
  uint32_t destinationPort;
  if (!parseDecimal(fields[3], sizes[3], 65535, &sourcePort) ||
      !parseDecimal(fields[4], sizes[4], 65535, &destinationPort)) {
    return -1;
  }
  formatAddress(family, source, out);
  out->port = static_cast<uint16_t>(sourcePort);
  return static_cast<ssize_t>(lf + 1);
}

ssize_t parseV2(const char* buffer, size_t length, ProxyHeader* out) {
  if (length < 16) return -2;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(buffer);
  if (bytes[12] >> 4 != 2) return -1;
  unsigned command = bytes[12] & 0x0f;
  if (command > 1) return -1;
  size_t bodyLength = (static_cast<size_t>(bytes[14]) << 8) | bytes[15];
  // Tested before the wait for the body, so an oversized length fails at once and the caller need
  // not buffer for it.
  if (bodyLength > kMaxV2Body) return -1;
  if (length < 16 + bodyLength) return -2;
  size_t total = 16 + bodyLength;
  // LOCAL: the balancer's own connection (its health checks).
  if (command == 0) return static_cast<ssize_t>(total);
  const unsigned char* body = bytes + 16;
  unsigned family = bytes[13];
  if (family == 0x11) {  // TCP over IPv4
    // Two 4-byte addresses and two 2-byte ports make 12 bytes, with the source port at 8, high
    // byte first. A longer body holds extensions, which total already covers.
    if (bodyLength < 12) return -1;
    formatAddress(AF_INET, body, out);
    out->port = static_cast<uint16_t>((body[8] << 8) | body[9]);
  } else if (family == 0x21) {  // TCP over IPv6
    // Here two 16-byte addresses come first, so the source port is at 32 and the least length is
    // 36.
    if (bodyLength < 36) return -1;
    formatAddress(AF_INET6, body, out);
    out->port = static_cast<uint16_t>((body[32] << 8) | body[33]);
  }
  // Other families (unspecified, UNIX, datagrams) name no TCP client.
  return static_cast<ssize_t>(total);
}

}  // namespace

ssize_t parseProxyHeader(const char* buffer, size_t length, ProxyHeader* out) {
  *out = ProxyHeader();
  // An empty buffer would agree with either prefix, so it is answered before the comparisons.
  if (length == 0) return -2;
  if (startsLike(buffer, length, kV2Signature, sizeof(kV2Signature))) {
    return length < sizeof(kV2Signature) ? -2 : parseV2(buffer, length, out);
  }
  size_t prefix = sizeof(kV1Prefix) - 1;
  if (startsLike(buffer, length, kV1Prefix, prefix)) {
    return length < prefix ? -2 : parseV1(buffer, length, out);
  }
  return -1;
}
