// The PROXY protocol header a load balancer sends first on each connection
// to say whose it is: version 1, one text line
//   "PROXY TCP4|TCP6 source destination source-port destination-port\r\n"
//   or "PROXY UNKNOWN ...\r\n" (107 bytes at most);
// version 2, binary: a 12-byte signature, the version and command (LOCAL
// for the balancer's own connections, PROXY), the family and protocol, the
// length of what follows (at most kMaxV2Body here), the addresses and
// ports, then type-length-value extensions, which are skipped.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct ProxyHeader {
  // Whether the header names the client; when not (UNKNOWN, LOCAL, other
  // families), the connection's own peer stands.
  bool hasAddress = false;
  // The client's address as text (IPv6 in its short form) and port.
  char address[64] = {0};
  uint16_t port = 0;
};

constexpr size_t kMaxV1Line = 107;
constexpr size_t kMaxV2Body = 2048;

// Parses the header at the start of buffer[0, length). Returns the number
// of bytes consumed if successful, -2 if the header is partial, -1 if it
// failed (not a header, or a malformed one).
ssize_t parseProxyHeader(const char* buffer, size_t length, ProxyHeader* out);
