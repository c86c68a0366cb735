#!/usr/bin/env python3
"""HttpServer.file(): files as answers by the host's rules for static
files, through the server: the whole file (sendfile) with its ETag,
Last-Modified, Cache-Control and Accept-Ranges, single ranges (206), a
range outside the file (416, its body text/plain), If-None-Match and
If-Modified-Since (304), If-Range naming another version (the whole
file), HEAD, text compressed with gzip and brotli as curl takes them (the
ETag then weak, ranges never compressed), no file behind a symbolic link,
and each answer accounted for by the bytes the kernel took."""
import gzip
import hashlib
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "http_support"))
from harness import Client, Server, exchange  # noqa: E402

import peertest  # noqa: E402
from peertest import expect  # noqa: E402

SCRIPT = r"""
const server = new HttpServer({
  onRequest(request) {
    const name = request.target.split('?')[0].slice(1);
    return HttpServer.file(name, request, {cacheControl: 'no-cache'}) || {status: 404, body: 'no such file'};
  },
  onAccess(record) { print('access', record.target, record.status, record.bytes, record.complete); }
});
server.listen('127.0.0.1', $port).then(() => print('listening'));
"""


def request(target, extra=b"", method=b"GET"):
    return method + b" /" + target + b" HTTP/1.1\r\nHost: a\r\n" + extra + b"\r\n"


def main(args):
    big = os.urandom(24 << 20)
    page = b"".join(b"<p>paragraph %d of a page</p>\n" % (i % 50) for i in range(20000))
    files = {"big.bin": big, "page.html": page, "empty.txt": b""}
    with Server(args.isle, SCRIPT, files=files) as server:
        os.symlink("page.html", server.path("link.html"))
        port = server.port
        url = "http://127.0.0.1:%d/" % port

        whole = exchange(port, request(b"big.bin"))
        expect(whole.status == 200 and hashlib.sha256(whole.body).digest() == hashlib.sha256(big).digest()
               and whole.header("content-length") == str(len(big))
               and whole.header("content-type") == "application/octet-stream"
               and whole.header("x-content-type-options") == "nosniff"
               and whole.header("cache-control") == "no-cache" and whole.header("accept-ranges") == "bytes"
               and whole.header("etag").startswith('"') and whole.header("last-modified").endswith(" GMT"),
               "a whole file", str(whole))
        etag = whole.header("etag")
        modified = whole.header("last-modified").encode()

        ranges = [(b"bytes=100-199", 206, big[100:200], "bytes 100-199/%d" % len(big)),
                  (b"bytes=-10", 206, big[-10:], "bytes %d-%d/%d" % (len(big) - 10, len(big) - 1, len(big))),
                  (b"bytes=%d-" % (len(big) - 3), 206, big[-3:],
                   "bytes %d-%d/%d" % (len(big) - 3, len(big) - 1, len(big))),
                  (b"bytes=0-1,4-5", 200, big, None)]
        for header, status, body, content_range in ranges:
            answer = exchange(port, request(b"big.bin", b"Range: " + header + b"\r\n"))
            expect(answer.status == status and answer.body == body
                   and answer.header("content-range") == content_range,
                   "Range %s" % header.decode(), str(answer))
        answer = exchange(port, request(b"big.bin", b"Range: bytes=%d-\r\n" % len(big)))
        expect(answer.status == 416 and answer.body == b"416 Range Not Satisfiable\n"
               and answer.header("content-type") == "text/plain; charset=utf-8"
               and answer.header("content-range") == "bytes */%d" % len(big), "a range outside the file: 416",
               str(answer))
        answer = exchange(port, request(b"big.bin", b"If-None-Match: \"x\", " + etag.encode() + b"\r\n"))
        expect(answer.status == 304 and answer.body == b"" and answer.header("etag") == etag
               and answer.header("content-length") is None, "If-None-Match: 304", str(answer))
        answer = exchange(port, request(b"big.bin", b"If-Modified-Since: " + modified + b"\r\n"))
        expect(answer.status == 304, "If-Modified-Since: 304", str(answer))
        answer = exchange(port, request(b"big.bin", b"If-None-Match: \"x\"\r\nIf-Modified-Since: " + modified
                                        + b"\r\n"))
        expect(answer.status == 200 and len(answer.body) == len(big),
               "If-None-Match wins over If-Modified-Since", str(answer.status))
        answer = exchange(port, request(b"big.bin", b"Range: bytes=0-9\r\nIf-Range: \"older\"\r\n"))
        expect(answer.status == 200 and len(answer.body) == len(big), "If-Range of another version: whole",
               str(answer.status))
        answer = exchange(port, request(b"big.bin", b"Range: bytes=0-9\r\nIf-Range: " + etag.encode() + b"\r\n"))
        expect(answer.status == 206 and answer.body == big[:10], "If-Range of this version: the range",
               str(answer.status))
        client = Client(port)
        client.send(request(b"big.bin", method=b"HEAD") + request(b"empty.txt"))
        head = client.answer(head=True)
        empty = client.answer()
        expect(head.status == 200 and head.header("content-length") == str(len(big)) and empty.status == 200
               and empty.body == b"" and empty.header("content-length") == "0", "HEAD, then an empty file",
               str((head, empty)))
        client.close()
        answer = exchange(port, request(b"link.html"))
        expect(answer.status == 404, "no file behind a symbolic link", str(answer))

        # Text is compressed for clients that take it.
        answer = exchange(port, request(b"page.html", b"Accept-Encoding: gzip\r\n"))
        expect(answer.header("content-encoding") == "gzip" and answer.header("vary") == "Accept-Encoding"
               and answer.header("etag").startswith('W/"') and gzip.decompress(answer.body) == page
               and len(answer.body) < len(page) // 5, "gzip", str(answer))
        result = subprocess.run(["curl", "-sS", "--compressed", "-H", "Accept-Encoding: br", "-D", "-",
                                 url + "page.html"], capture_output=True, timeout=60)
        expect(b"content-encoding: br" in result.stdout.lower() and result.stdout.endswith(page), "brotli",
               str(result.stdout[:300]))
        answer = exchange(port, request(b"page.html", b"Accept-Encoding: gzip\r\nRange: bytes=0-9\r\n"))
        expect(answer.status == 206 and answer.header("content-encoding") is None
               and answer.body == page[:10], "a range is never compressed", str(answer))
        answer = exchange(port, request(b"page.html"))
        expect(answer.header("content-encoding") is None and answer.body == page
               and answer.header("vary") == "Accept-Encoding",
               "identity without Accept-Encoding", str(answer))

        expect(server.wait_for('"access" "/big.bin" 200 %d true' % (len(big) + whole_head_length(whole))),
               "a file accounted for whole", str(server.output()[-800:]))


def whole_head_length(answer):
    return sum(len(k) + len(v) + 4 for k, v in answer.headers) + len("HTTP/1.1 200 OK\r\n") + 2


if __name__ == "__main__":
    peertest.run(main)
