#!/usr/bin/env python3
"""The host's HTTP/1.1 side, used as a client would: curl for ordinary
requests, keep-alive, 404, 400, 413 and 431; raw sockets for malformed input,
where every untrusted request must be answered and the connection closed."""
import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "hostsupport"))
from harness import Host, check, run, status_of, statuses  # noqa: E402

ECHO = r"""
exports = {
  handleRequest(request) {
    return {status: 200, headers: {'Content-Type': 'application/json'}, body: JSON.stringify(request)};
  }
};
"""

H = b"Host: test\r\n"

# raw request, expected status, whether the host must close the connection after it
RAW_CASES = [
    (b"GET /hello/ HTTP/1.1\r\n" + H + b"\r\n", 200, False),
    (b"\r\nGET /hello/ HTTP/1.1\r\n" + H + b"\r\n", 200, False),
    (b"GET http://test/hello/ HTTP/1.1\r\n" + H + b"\r\n", 200, False),
    (b"GET /nope/ HTTP/1.1\r\n" + H + b"\r\n", 404, False),
    (b"GET /hello HTTP/1.1\r\n" + H + b"\r\n", 301, False),
    (b"POST /hello HTTP/1.1\r\n" + H + b"Content-Length: 0\r\n\r\n", 308, False),
    (b"DELETE / HTTP/1.1\r\n" + H + b"\r\n", 405, False),
    (b"GET /hello/ HTTP/1.1\r\n\r\n", 400, True),                       # no Host
    (b"GET /hello/ HTTP/1.1\r\n" + H + H + b"\r\n", 400, True),         # two Hosts
    (b"GARBAGE\r\n\r\n", 400, True),
    (b"GET  /hello/ HTTP/1.1\r\n" + H + b"\r\n", 400, True),
    (b"GET /hel lo/ HTTP/1.1\r\n" + H + b"\r\n", 400, True),
    (b"G(T /hello/ HTTP/1.1\r\n" + H + b"\r\n", 400, True),
    (b"GET * HTTP/1.1\r\n" + H + b"\r\n", 400, True),
    (b"GET /hello/ HTTP/2.0\r\n" + H + b"\r\n", 505, True),
    (b"GET /hello/ HTTX/1.1\r\n" + H + b"\r\n", 400, True),
    (b"GET /hello/ HTTP/1.1\r\n" + H + b"Bad Name: x\r\n\r\n", 400, True),
    (b"GET /hello/ HTTP/1.1\r\n" + H + b"Name : x\r\n\r\n", 400, True),
    (b"GET /hello/ HTTP/1.1\r\n" + H + b" folded\r\n\r\n", 400, True),
    (b"GET /hello/ HTTP/1.1\r\n" + H + b"X: a\x00b\r\n\r\n", 400, True),
    (b"GET /hello/ HTTP/1.1\r\n" + H + b"X: a\rb\r\n\r\n", 400, True),
    (b"GET /hello/ HTTP/1.1\r\n" + H + b"NoColon\r\n\r\n", 400, True),
    (b"POST /echo/ HTTP/1.1\r\n" + H + b"Content-Length: abc\r\n\r\n", 400, True),
    (b"POST /echo/ HTTP/1.1\r\n" + H + b"Content-Length: -1\r\n\r\n", 400, True),
    (b"POST /echo/ HTTP/1.1\r\n" + H + b"Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400, True),
    (b"POST /echo/ HTTP/1.1\r\n" + H + b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 200, False),
    # chunked in two fields is chunked twice; any coding in HTTP/1.0 is faulty framing.
    (b"POST /echo/ HTTP/1.1\r\n" + H + b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
     400, True),
    (b"POST /echo/ HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, True),
    # Chunked bodies that are malformed or too large.
    (b"POST /echo/ HTTP/1.1\r\n" + H + b"Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400, True),
    (b"POST /echo/ HTTP/1.1\r\n" + H + b"Transfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n", 400, True),
    (b"POST /echo/ HTTP/1.1\r\n" + H + b"Transfer-Encoding: chunked\r\n\r\n3\nabc\r\n0\r\n\r\n", 400, True),
    (b"POST /echo/ HTTP/1.1\r\n" + H + b"Transfer-Encoding: chunked\r\n\r\n1 x\r\na\r\n0\r\n\r\n", 400, True),
    (b"POST /echo/ HTTP/1.1\r\n" + H + b"Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nbad trailer\r\n\r\n",
     400, True),
    (b"POST /echo/ HTTP/1.1\r\n" + H + b"Transfer-Encoding: chunked\r\n\r\n1" + b"0" * 9 + b"\r\n", 413, True),
    (b"POST /echo/ HTTP/1.1\r\n" + H + b"Transfer-Encoding: chunked\r\n\r\n100000\r\n" + b"a" * 0x100000 +
     b"\r\n1\r\n", 413, True),
    (b"POST /echo/ HTTP/1.1\r\n" + H + b"Transfer-Encoding: chunked\r\n\r\n" + b"f" * 5000, 400, True),
    (b"POST /echo/ HTTP/1.1\r\n" + H + b"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", 400, True),
    (b"POST /echo/ HTTP/1.1\r\n" + H + b"Content-Length: 1048577\r\n\r\n", 413, True),
    (b"POST /echo/ HTTP/1.1\r\n" + H + b"Content-Length: 99999999999999999999\r\n\r\n", 413, True),
    (b"GET /echo/ HTTP/1.1\r\n" + H + b"Expect: magic\r\n\r\n", 417, True),
    (b"GET /echo/ HTTP/1.1\r\n" + H + b"X: " + b"a" * 70000 + b"\r\n\r\n", 431, True),
    (b"GET /echo/ HTTP/1.1\r\n" + H + b"X: " + b"a" * 70000, 431, True),   # never ends
    (b"GET /echo/ HTTP/1.1\r\n" + H + b"".join(b"X%d: y\r\n" % i for i in range(300)) + b"\r\n",
     431, True),
    # Bare LF ends a line as CRLF does, alone or mixed.
    (b"GET /hello/ HTTP/1.1\nHost: test\n\n", 200, False),
    (b"GET /hello/ HTTP/1.1\r\nHost: test\n\r\n", 200, False),
    (b"GET /hello/ HTTP/1.1\nHost: test\r\n\n", 200, False),
    (b"\nGET /hello/ HTTP/1.1\n" + H + b"\n", 200, False),
    (b"GET /hello/ HTTP/1.1\n" + H + b"X: a\rb\n\n", 400, True),        # bare CR still refused
    (b"GET /hello/ HTTP/1.0\n\n", 200, True),
    # Host values: uri-host with an optional port, or empty.
    (b"GET /hello/ HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", 200, False),
    (b"GET /hello/ HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", 200, False),
    (b"GET /hello/ HTTP/1.1\r\nHost: xn--caf-dma.example.%41\r\n\r\n", 200, False),
    (b"GET /hello/ HTTP/1.1\r\nHost:\r\n\r\n", 200, False),
    (b"GET /hello/ HTTP/1.1\r\nHost: a b\r\n\r\n", 400, True),
    (b"GET /hello/ HTTP/1.1\r\nHost: test:8o\r\n\r\n", 400, True),
    (b"GET /hello/ HTTP/1.1\r\nHost: user@test\r\n\r\n", 400, True),
    (b"GET /hello/ HTTP/1.1\r\nHost: te/st\r\n\r\n", 400, True),
    (b"GET /hello/ HTTP/1.1\r\nHost: [::1\r\n\r\n", 400, True),
    (b"GET /hello/ HTTP/1.1\r\nHost: test%zz\r\n\r\n", 400, True),
    (b"GET /hello/ HTTP/1.0\r\nHost: a<b\r\n\r\n", 400, True),
    # Targets up to 8 KiB are served; longer ones get 414 at once.
    (b"GET /" + b"a" * 8191 + b" HTTP/1.1\r\n" + H + b"\r\n", 404, False),
    (b"GET /" + b"a" * 8192 + b" HTTP/1.1\r\n" + H + b"\r\n", 414, True),
    (b"GET /" + b"a" * 70000 + b" HTTP/1.1\r\n" + H + b"\r\n", 414, True),
    (b"GET /" + b"a" * 70000, 414, True),                              # never ends
    (b"GET /" + b"a" * 9000 + b" HTTP/1.1\r\n" + H, 414, True),      # head not complete
    # The asterisk form, for OPTIONS only.
    (b"OPTIONS * HTTP/1.1\r\n" + H + b"\r\n", 200, False),
    (b"OPTIONS * HTTP/1.0\r\n\r\n", 200, True),
    (b"POST * HTTP/1.1\r\n" + H + b"Content-Length: 0\r\n\r\n", 400, True),
    # A later HTTP/1.x is served as 1.1; other versions are not.
    (b"GET /hello/ HTTP/1.2\r\n" + H + b"\r\n", 200, False),
    (b"GET /hello/ HTTP/1.9\r\n" + H + b"\r\n", 200, False),
    (b"GET /hello/ HTTP/1.2\r\n\r\n", 400, True),                      # 1.1 rules: Host needed
    (b"GET /hello/ HTTP/1.10\r\n" + H + b"\r\n", 400, True),
    (b"GET /hello/ HTTP/3.0\r\n" + H + b"\r\n", 505, True),
    (b"GET /hello/ HTTP/0.9\r\n" + H + b"\r\n", 505, True),
    # Transfer codings: chunked must come last and once (400); others before
    # it are valid but not supported (501).
    (b"POST /echo/ HTTP/1.1\r\n" + H + b"Transfer-Encoding: chunked, gzip\r\n\r\n", 400, True),
    (b"POST /echo/ HTTP/1.1\r\n" + H + b"Transfer-Encoding: gzip\r\n\r\n", 400, True),
    (b"POST /echo/ HTTP/1.1\r\n" + H + b"Transfer-Encoding: chunked, chunked\r\n\r\n", 400, True),
    (b"POST /echo/ HTTP/1.1\r\n" + H + b"Transfer-Encoding:\r\n\r\n", 400, True),
    (b"POST /echo/ HTTP/1.1\r\n" + H + b"Transfer-Encoding: chun\"ked\r\n\r\n", 400, True),
    (b"POST /echo/ HTTP/1.1\r\n" + H + b"Transfer-Encoding: gzip, chunked\r\n\r\n", 501, True),
    (b"POST /echo/ HTTP/1.1\r\n" + H + b"Transfer-Encoding: gzip\r\nTransfer-Encoding: Chunked\r\n\r\n",
     501, True),
    (b"POST /echo/ HTTP/1.1\r\n" + H + b"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n",
     400, True),
]

# Heads sent in two pieces, cut after every byte: the answer is the same.
SPLIT_CASES = [
    (b"GET /hello/ HTTP/1.1\r\nHost: test\r\n\r\n", 200),
    (b"\r\nGET /hello/ HTTP/1.1\nHost: test\r\n\n", 200),
    (b"OPTIONS * HTTP/1.2\nHost: [::1]\n\n", 200),
    (b"POST /echo/ HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501),
]


def raw_cases(host):
    for request, expected, closes in RAW_CASES:
        started = time.time()
        # Closing cases wait for the close; the others read one answer.
        answer = host.raw(request, timeout=20, until_close=closes)
        got = status_of(answer)
        check(got == expected, "%r: expected %d, got %r" % (request[:80], expected, answer[:200]))
        if closes:
            check(time.time() - started < 15, "%r: connection not closed after the answer" % request[:60])
            check(b"\r\nConnection: close\r\n" in answer, "%r: no Connection: close" % request[:60])
        if closes and expected >= 400:
            body = answer.partition(b"\r\n\r\n")[2]
            check(body == b"%d " % expected + body[4:] and len(body) < 100,
                  "%r: unexpected error body %r" % (request[:60], body))


def split_cases(host):
    for request, expected in SPLIT_CASES:
        for cut in range(1, len(request)):
            with socket.create_connection(("127.0.0.1", host.port), timeout=20) as s:
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                s.sendall(request[:cut])
                time.sleep(0.002)
                s.sendall(request[cut:])
                answer = b""
                while b"\r\n\r\n" not in answer:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    answer += chunk
            check(status_of(answer) == expected, "%r cut at %d: expected %d, got %r"
                  % (request, cut, expected, answer[:200]))


def echo_cases(host):
    import json
    status, body, _ = host.curl(host.url("/echo/a/b?x=1&y=%C3%A9+z&x=2&__proto__=p"),
                                "-H", "X-Test: caf\u00e9", "-d", "k=v&w=\u00fc")
    check(status == 200, "echo POST: %d" % status)
    seen = json.loads(body)
    check(seen["method"] == "POST", "method: %r" % seen)
    check(seen["path"] == "/a/b", "path: %r" % seen)
    # Names such as __proto__ are ordinary names; the first of a repeated name wins.
    check(seen["query"] == {"x": "1", "y": "\u00e9 z", "__proto__": "p"}, "query: %r" % seen["query"])
    check(seen["headers"]["x-test"] == "caf\u00e9", "header: %r" % seen["headers"])
    check(seen["body"] == "k=v&w=\u00fc", "body: %r" % seen["body"])
    # Dot segments are resolved before routing: this names the echo app.
    answer = host.raw(b"GET /hello/../echo/./x HTTP/1.1\r\n" + H + b"\r\n", until_close=False)
    check(b'"path":"/x"' in answer, "dot segments: %r" % answer[:300])
    # HEAD: headers of the answer, no body.
    answer = host.raw(b"HEAD /hello/ HTTP/1.1\r\n" + H + b"Connection: close\r\n\r\n")
    check(answer.endswith(b"\r\n\r\n") and b"Content-Length: 14\r\n" in answer, "HEAD: %r" % answer)
    # A body that arrives in pieces, and Expect: 100-continue.
    with socket.create_connection(("127.0.0.1", host.port), timeout=20) as s:
        s.sendall(b"POST /echo/ HTTP/1.1\r\n" + H + b"Content-Length: 6\r\nExpect: 100-continue\r\n\r\n")
        got = s.recv(100)
        check(got == b"HTTP/1.1 100 Continue\r\n\r\n", "100-continue: %r" % got)
        s.sendall(b"ab")
        time.sleep(0.2)
        s.sendall(b"cdef")
        answer = b""
        while b'"body"' not in answer:
            answer += s.recv(65536)
        check(b'"body":"abcdef"' in answer, "split body: %r" % answer)


def keep_alive(host):
    # curl reuses its connection for the second URL.
    r = subprocess.run(["curl", "-sS", "--max-time", "30", "-o", "/dev/null", "-o", "/dev/null",
                        "-w", "%{http_code} %{num_connects}\n",
                        host.url("/hello/"), host.url("/counter/")], capture_output=True, timeout=60)
    lines = r.stdout.decode().split()
    check(lines == ["200", "1", "200", "0"], "keep-alive with curl: %r %r" % (lines, r.stderr))
    # Pipelined requests in one packet are answered in order, then HTTP/1.0 closes.
    answer = host.raw(b"GET /hello/ HTTP/1.1\r\n" + H + b"\r\n"
                      b"GET /nope/ HTTP/1.1\r\n" + H + b"\r\n"
                      b"GET /hello/ HTTP/1.0\r\n\r\n", timeout=20)
    check(statuses(answer) == [200, 404, 200], "pipelined: %r" % answer)
    answer = host.raw(b"GET /hello/ HTTP/1.1\r\n" + H + b"Connection: close\r\n\r\n")
    check(status_of(answer) == 200 and answer.endswith(b"Hello, world!\n"), "close: %r" % answer)
    # HTTP/1.0 keep-alive when asked for.
    with socket.create_connection(("127.0.0.1", host.port), timeout=20) as s:
        for _ in range(2):
            s.sendall(b"GET /hello/ HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
            got = b""
            while not got.endswith(b"Hello, world!\n"):
                got += s.recv(4096)
            check(b"Connection: keep-alive\r\n" in got, "1.0 keep-alive: %r" % got)


def curl_cases(host):
    status, body, headers = host.curl(host.url("/hello/"))
    check(status == 200 and body == b"Hello, world!\n", "GET hello: %d %r" % (status, body))
    check("Content-Type: text/plain; charset=utf-8" in headers, headers)
    status, body, _ = host.curl(host.url("/"))
    check(status == 200 and b'<a href="/hello/">hello</a>' in body, "index: %r" % body)
    status, body, _ = host.curl("-X", "POST", host.url("/counter/visits"))
    check(status == 200 and body == b'{"name":"visits","value":1}\n', "POST counter: %r" % body)
    status, body, _ = host.curl("-d", '{"by": 41}', host.url("/counter/visits"))
    check(status == 200 and b'"value":42' in body, "POST counter by: %r" % body)
    status, body, _ = host.curl(host.url("/counter/"))
    check(status == 200 and body == b'{"counters":{"visits":42}}\n', "GET counters: %r" % body)
    status, body, _ = host.curl("-d", '{"by": "x"}', host.url("/counter/visits"))
    check(status == 400, "POST counter with a bad body: %d" % status)
    # Concurrent increments of one counter lose nothing.
    import concurrent.futures
    with concurrent.futures.ThreadPoolExecutor(10) as pool:
        codes = list(pool.map(lambda _: host.curl("-X", "POST", host.url("/counter/race"))[0], range(20)))
    check(codes == [200] * 20, "concurrent POSTs: %r" % codes)
    status, body, _ = host.curl(host.url("/counter/race"))
    check(body == b'{"name":"race","value":20}\n', "concurrent POSTs lost updates: %r" % body)
    status, body, _ = host.curl("-X", "DELETE", host.url("/counter/race"))
    check(status == 204, "DELETE counter: %d" % status)
    status, _, _ = host.curl("-X", "DELETE", host.url("/counter/race"))
    check(status == 404, "DELETE missing counter: %d" % status)
    for path, allow in (("/counter/", "GET, HEAD"), ("/counter/race", "GET, HEAD, POST, DELETE")):
        status, _, headers = host.curl("-X", "PUT", host.url(path))
        check(status == 405 and "\r\nAllow: %s\r\n" % allow in headers,
              "405 of the counter app at %s: %d %r" % (path, status, headers))
    status, _, _ = host.curl(host.url("/missing/"))
    check(status == 404, "unknown app: %d" % status)
    status, _, _ = host.curl(host.url("/hello/"), "-H", "Bad Name: x")
    check(status == 400, "bad header name: %d" % status)
    status, _, _ = host.curl(host.url("/hello/"), "-H", "X-Big: " + "b" * 70000)
    check(status == 431, "big header: %d" % status)
    big = os.path.join(host.dir, "big.bin")
    with open(big, "wb") as f:
        f.write(b"x" * (1024 * 1024 + 1))
    status, _, _ = host.curl(host.url("/echo/"), "--data-binary", "@" + big)
    check(status == 413, "big body: %d" % status)
    with open(big, "wb") as f:
        f.write(b"y" * (1024 * 1024))
    status, body, _ = host.curl(host.url("/echo/"), "--data-binary", "@" + big)
    check(status == 200 and len(body) > 1024 * 1024, "1 MiB body: %d %d" % (status, len(body)))


def main(args):
    settings = {"keepAliveTimeout": 60, "requestTimeout": 60}
    with Host(args.isle, apps={"echo": ECHO}, shipped=["hello", "counter"], settings=settings,
              main=args.main) as host:
        host.start()
        curl_cases(host)
        keep_alive(host)
        echo_cases(host)
        raw_cases(host)
        split_cases(host)


if __name__ == "__main__":
    run(main)
