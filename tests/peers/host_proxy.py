#!/usr/bin/env python3
"""The PROXY protocol from the balancer's addresses (proxyAddresses): both
versions, every address family, headers split across packets, malformed
headers refused by closing; other peers never have a header read; the
access log and the metrics allowlist see the client; and a real HAProxy
sending either version."""
import json
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "hostsupport"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))
from harness import Host, check, run, statuses, wait_for  # noqa: E402
import servers  # noqa: E402

ECHO = r"""
exports = {
  handleRequest(request) {
    return {body: JSON.stringify({address: request.clientAddress, port: request.clientPort})};
  }
};
"""

BALANCER = "127.0.0.2"
GET = b"GET /echo/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
V2_SIGNATURE = b"\r\n\r\n\x00\r\nQUIT\n"


def v2(command, family, body):
    return V2_SIGNATURE + bytes([0x20 | command, family]) + struct.pack(">H", len(body)) + body


def v2_tcp4(src, dst, sport, dport, tlvs=b""):
    return v2(1, 0x11, socket.inet_aton(src) + socket.inet_aton(dst) + struct.pack(">HH", sport, dport) + tlvs)


def v2_tcp6(src, dst, sport, dport):
    return v2(1, 0x21, socket.inet_pton(socket.AF_INET6, src) + socket.inet_pton(socket.AF_INET6, dst) +
              struct.pack(">HH", sport, dport))


def exchange(host, pieces, source=BALANCER, timeout=10):
    """Sends pieces (with a pause between them) from source; returns all
    bytes received until the host closes."""
    with socket.socket() as s:
        s.settimeout(timeout)
        s.bind((source, 0))
        s.connect(("127.0.0.1", host.port))
        for piece in pieces:
            s.sendall(piece)
            time.sleep(0.02)
        received = b""
        while True:
            try:
                chunk = s.recv(65536)
            except (socket.timeout, ConnectionResetError):
                break
            if not chunk:
                break
            received += chunk
        return received


def body_of(response):
    return json.loads(response.partition(b"\r\n\r\n")[2] or b"null")


# (name, bytes sent before the request, address and port the app sees;
# None: the balancer's own)
ACCEPTED = [
    ("v1 tcp4", b"PROXY TCP4 203.0.113.7 192.0.2.1 51000 80\r\n", ("203.0.113.7", 51000)),
    ("v1 tcp6", b"PROXY TCP6 2001:DB8::1 2001:db8::2 4000 443\r\n", ("2001:db8::1", 4000)),
    ("v1 unknown", b"PROXY UNKNOWN ffff::1 ffff::2 1 2\r\n", None),
    ("v1 unknown bare", b"PROXY UNKNOWN\r\n", None),
    ("v2 tcp4", v2_tcp4("198.51.100.9", "192.0.2.1", 65535, 80), ("198.51.100.9", 65535)),
    ("v2 tcp4 with TLVs", v2_tcp4("198.51.100.10", "192.0.2.1", 1, 80, b"\x01\x00\x02h2\x04\x00\x00"),
     ("198.51.100.10", 1)),
    ("v2 tcp6", v2_tcp6("2001:db8:0:0:1:0:0:1", "::1", 123, 80), ("2001:db8::1:0:0:1", 123)),
    ("v2 mapped", v2_tcp6("::ffff:192.0.2.33", "::1", 9, 80), ("::ffff:192.0.2.33", 9)),
    ("v2 local", v2(0, 0x00, b""), None),
    ("v2 unspec", v2(1, 0x00, b""), None),
]

REFUSED = [
    ("no header", b""),
    ("v1 bad address", b"PROXY TCP4 256.1.1.1 192.0.2.1 1 2\r\n"),
    ("v1 bad port", b"PROXY TCP4 192.0.2.9 192.0.2.1 65536 2\r\n"),
    ("v1 family", b"PROXY UDP4 192.0.2.9 192.0.2.1 1 2\r\n"),
    ("v1 fields", b"PROXY TCP4 192.0.2.9 1 2\r\n"),
    ("v1 too long", b"PROXY TCP4 " + b"1" * 120 + b"\r\n"),
    ("v1 lowercase", b"proxy TCP4 192.0.2.9 192.0.2.1 1 2\r\n"),
    ("v2 version", V2_SIGNATURE + b"\x11\x11\x00\x0c" + b"\x00" * 12),
    ("v2 command", V2_SIGNATURE + b"\x22\x11\x00\x0c" + b"\x00" * 12),
    ("v2 short tcp4", v2(1, 0x11, b"\x00" * 8)),
    ("v2 too long", V2_SIGNATURE + b"\x21\x11\xff\xff"),
]


def main(args):
    with Host(args.isle, apps={"echo": ECHO}, main=args.main,
              settings={"proxyAddresses": [BALANCER], "accessLog": "access.log", "accessLogFormat": "json"}) as host:
        host.start()
        # The access log and the metrics allowlist see the client the
        # header names, never the balancer.
        metrics = b"GET /-/metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
        allowed = exchange(host, [b"PROXY TCP4 127.0.0.1 127.0.0.1 5555 80\r\n" + metrics])
        denied = exchange(host, [b"PROXY TCP4 203.0.113.8 127.0.0.1 5556 80\r\n" + metrics])
        check(statuses(allowed) == [200] and statuses(denied) == [403],
              "metrics allowlist: %r %r" % (allowed[:60], denied[:60]))
        exchange(host, [b"PROXY TCP4 203.0.113.9 127.0.0.1 5557 80\r\n" + GET])
        log = os.path.join(host.dir, "access.log")
        wait_for(lambda: os.path.exists(log) and b"203.0.113.9" in open(log, "rb").read(), 10, "access line")
        lines = [json.loads(line) for line in open(log, "rb").read().splitlines()]
        seen = {(line["client"], line["port"], line["status"]) for line in lines}
        check({("127.0.0.1", 5555, 200), ("203.0.113.8", 5556, 403), ("203.0.113.9", 5557, 200)} <= seen,
              "access log clients: %r" % seen)
        check(all(line["client"] != BALANCER for line in lines), "the balancer's address was logged")
        for name, header, seen in ACCEPTED:
            for pieces in ([header + GET], [header[i:i + 1] for i in range(len(header))] + [GET]):
                response = exchange(host, pieces)
                check(statuses(response) == [200], "%s: %r" % (name, response[:200]))
                got = body_of(response)
                if seen is None:
                    check(got["address"] in (BALANCER, "::ffff:" + BALANCER), "%s: %r" % (name, got))
                else:
                    check((got["address"], got["port"]) == seen, "%s: %r" % (name, got))
        for name, header in REFUSED:
            response = exchange(host, [header + GET])
            check(response == b"", "%s answered: %r" % (name, response[:200]))
        # A peer that is no balancer never has a header read: to it, the
        # header is a bad request line.
        response = exchange(host, [ACCEPTED[0][1] + GET], source="127.0.0.1")
        check(statuses(response) == [400], "direct peer with a header: %r" % response[:200])
        got = body_of(exchange(host, [GET], source="127.0.0.1"))
        check(got["address"] in ("127.0.0.1", "::ffff:127.0.0.1"), "direct peer: %r" % got)

    # Real HAProxy, each version: the app sees curl's address and port
    # (127.0.0.1, not the balancer's own connection).
    for version in ("v1", "v2"):
        with Host(args.isle, apps={"echo": ECHO}, main=args.main,
                  settings={"proxyAddresses": ["127.0.0.1"]}) as host:
            host.start()
            with servers.Haproxy([("127.0.0.1", host.port)], proxy=version, check_path=None) as balancer:
                status, body, _ = host.curl("--local-port", "40000-40100", balancer.url("/echo/"))
                check(status == 200, "through haproxy %s: %d %r" % (version, status, body))
                got = json.loads(body)
                check(got["address"] == "127.0.0.1" and 40000 <= got["port"] <= 40100,
                      "haproxy %s client: %r" % (version, got))


if __name__ == "__main__":
    run(main)
