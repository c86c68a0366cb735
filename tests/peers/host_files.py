#!/usr/bin/env python3
"""Bytes through the host with curl: static files from an app's public/
folder (types, ETag and Last-Modified with their conditionals, ranges, files
larger than one piece, every escape attempt refused), uploads of all 256 byte
values with Content-Length and chunked, answered with bytes; the host's
favicon."""
import email.utils
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "hostsupport"))
from harness import Host, check, run, wait_for  # noqa: E402

APP = r"""
exports = {
  handleRequest(request) {
    if (request.path === '/echo') {
      return {headers: {'Content-Type': 'application/octet-stream'}, body: request.bytes};
    }
    if (request.path === '/view') {
      // A view's window only, and an ArrayBuffer whole.
      const bytes = new Uint8Array([0, 1, 2, 3, 4, 5, 6, 7]);
      return {body: request.query.buffer ? bytes.buffer : new DataView(bytes.buffer, 2, 3)};
    }
    if (request.path === '/kinds') {
      return {body: JSON.stringify({bytes: Object.prototype.toString.call(request.bytes),
        length: request.bytes.length, text: request.body})};
    }
    if (request.path === '/bad') return {body: {not: 'bytes'}};
    if (request.path === '/log') {
      log('rich', new TypeError('bad', {cause: 1}), new Date(0), new Map([[1, 'a']]), new Set([2]),
        new Uint8Array(3), 5n, /x/g);
      return {body: 'logged'};
    }
    return {status: 404, body: 'the app answered ' + request.path};
  }
};
"""

ALL = bytes(range(256))
BIG = bytes((i * 31 + 7) & 255 for i in range(5 * 1024 * 1024 + 123))   # more than one piece


def main(args):
    with Host(args.isle, apps={"files": APP}, settings={"staticCacheControl": "max-age=60"}) as host:
        public = os.path.join(host.dir, "apps", "files", "public")
        os.makedirs(os.path.join(public, "sub"))
        os.makedirs(os.path.join(public, ".hidden"))
        os.makedirs(os.path.join(host.dir, "outside"))
        files = {"style.css": b"body { color: #123; }\n", "all.bin": ALL, "big.bin": BIG,
                 "sub/page.html": b"<p>hi</p>", "sp ace.txt": b"space", ".env": b"DOT FILE",
                 ".hidden/x.txt": b"HIDDEN", "noext": b"?", "empty.txt": b"",
                 "favicon.ico": b"\x00\x00\x01\x00app icon"}
        for name, data in files.items():
            with open(os.path.join(public, name), "wb") as f:
                f.write(data)
        with open(os.path.join(host.dir, "outside", "secret.txt"), "wb") as f:
            f.write(b"SECRET")
        os.symlink(os.path.join(host.dir, "outside", "secret.txt"), os.path.join(public, "out.txt"))
        os.symlink(os.path.join(host.dir, "outside"), os.path.join(public, "outdir"))
        os.symlink("style.css", os.path.join(public, "in.css"))
        host.start()
        url = lambda p: host.url("/files" + p)

        # Types, validators, caching.
        for name, data, kind in [("/style.css", files["style.css"], "text/css; charset=utf-8"),
                                 ("/all.bin", ALL, "application/octet-stream"),
                                 ("/sub/page.html", b"<p>hi</p>", "text/html; charset=utf-8"),
                                 ("/sp%20ace.txt", b"space", "text/plain; charset=utf-8"),
                                 ("/noext", b"?", "application/octet-stream"),
                                 ("/empty.txt", b"", "text/plain; charset=utf-8"),
                                 ("/in.css", files["style.css"], "text/css; charset=utf-8")]:
            status, body, headers = host.curl(url(name))
            check(status == 200 and body == data, "%s: %d %r" % (name, status, body[:40]))
            check("Content-Type: %s\r\n" % kind in headers, name + " type:\n" + headers)
            check("Cache-Control: max-age=60\r\n" in headers, name + " cache:\n" + headers)
        status, body, headers = host.curl(url("/style.css"))
        etag = [l.split(": ", 1)[1] for l in headers.split("\r\n") if l.startswith("ETag: ")][0]
        modified = [l.split(": ", 1)[1] for l in headers.split("\r\n") if l.startswith("Last-Modified: ")][0]
        mtime = os.stat(os.path.join(public, "style.css")).st_mtime
        check(email.utils.parsedate_to_datetime(modified).timestamp() == int(mtime), "Last-Modified " + modified)
        check("X-Content-Type-Options: nosniff" in headers and "Accept-Ranges: bytes" in headers, headers)

        # Conditionals: (headers, expected status)
        later = email.utils.formatdate(mtime + 10, usegmt=True)
        earlier = email.utils.formatdate(mtime - 10, usegmt=True)
        for extra, expected in [(["If-None-Match: " + etag], 304),
                                (["If-None-Match: W/" + etag], 304),
                                (['If-None-Match: "other", ' + etag], 304),
                                (["If-None-Match: *"], 304),
                                (['If-None-Match: "other"'], 200),
                                (["If-Modified-Since: " + modified], 304),
                                (["If-Modified-Since: " + later], 304),
                                (["If-Modified-Since: " + earlier], 200),
                                (["If-Modified-Since: not a date"], 200),
                                # If-None-Match wins over If-Modified-Since.
                                (['If-None-Match: "other"', "If-Modified-Since: " + later], 200)]:
            args_ = sum((["-H", h] for h in extra), [])
            status, body, headers = host.curl(*(args_ + [url("/style.css")]))
            check(status == expected, "%s: %d" % (extra, status))
            if expected == 304:
                check(body == b"" and "ETag: " + etag in headers and "Content-Length" not in headers,
                      "304 answer:\n" + headers)

        # Ranges: (Range value, expected status, expected bytes of ALL)
        for value, expected, part in [("bytes=0-9", 206, ALL[0:10]), ("bytes=250-", 206, ALL[250:]),
                                      ("bytes=-6", 206, ALL[-6:]), ("bytes=200-999", 206, ALL[200:]),
                                      ("bytes=-999", 206, ALL), ("bytes=255-255", 206, ALL[255:]),
                                      ("bytes=256-", 416, None), ("bytes=-0", 416, None),
                                      ("bytes=5-2", 200, ALL), ("bytes=0-1,5-6", 200, ALL),
                                      ("items=0-1", 200, ALL), ("bytes=x-y", 200, ALL)]:
            status, body, headers = host.curl("-H", "Range: " + value, url("/all.bin"))
            check(status == expected, "Range %s: %d" % (value, status))
            if expected == 206:
                check(body == part, "Range %s: %r" % (value, body[:20]))
                first = ALL.index(part[0]) if part else 0
                check("Content-Range: bytes %d-%d/256\r\n" % (first, first + len(part) - 1) in headers, headers)
            elif expected == 416:
                check("Content-Range: bytes */256\r\n" in headers, headers)
        status_etag = host.curl("-H", "Range: bytes=0-3", "-H", "If-Range: " + etag, url("/style.css"))[0]
        status_stale = host.curl("-H", "Range: bytes=0-3", "-H", 'If-Range: "stale"', url("/style.css"))[0]
        check(status_etag == 206 and status_stale == 200, "If-Range: %d %d" % (status_etag, status_stale))

        # Larger than one piece: whole, a range across pieces, HEAD.
        status, body, headers = host.curl(url("/big.bin"))
        check(status == 200 and body == BIG, "big file: %d %d bytes" % (status, len(body)))
        start, end = 1024 * 1024 - 5, 3 * 1024 * 1024 + 5
        status, body, _ = host.curl("-H", "Range: bytes=%d-%d" % (start, end), url("/big.bin"))
        check(status == 206 and body == BIG[start:end + 1], "big range: %d" % status)
        status, body, headers = host.curl("-I", url("/big.bin"))
        check(status == 200 and "Content-Length: %d\r\n" % len(BIG) in headers, "HEAD:\n" + headers)

        # Escapes: each is answered 404 (by the app, or by the host for a path
        # that leaves the app's prefix) and never with a file.
        for path in ["/../app.js", "/%2e%2e/app.js", "/.%2e/app.js", "/sub/..%2f..%2fapp.js",
                     "/sub%2fpage.html", "/sub%5cpage.html", "/out.txt", "/outdir/secret.txt",
                     "/.env", "/.hidden/x.txt", "/%2eenv", "/style.css%00", "/style.css%00.png",
                     "/sub/", "/sub", "/", "/%ff", "/%zz", "/sub%2f..%2f..%2fapp.js"]:
            status, body, _ = host.curl("--path-as-is", url(path))
            check(b"SECRET" not in body and b"DOT FILE" not in body and b"HIDDEN" not in body and
                  b"handleRequest" not in body and b"<p>hi</p>" not in body,
                  "%s gave a file: %r" % (path, body[:60]))
            check(status == 404, "%s: %d %r" % (path, status, body))
        # Other methods go to the app.
        status, body, _ = host.curl("-X", "POST", url("/style.css"))
        check(status == 404 and body == b"the app answered /style.css", "POST: %d %r" % (status, body))

        # Uploads: every byte value, with Content-Length and chunked, back as bytes.
        upload = os.path.join(host.dir, "upload.bin")
        payload = ALL * 200
        with open(upload, "wb") as f:
            f.write(payload)
        for how in [["--data-binary", "@" + upload],
                    ["-H", "Transfer-Encoding: chunked", "--data-binary", "@" + upload],
                    ["-T", upload]]:
            status, body, headers = host.curl(*(how + [url("/echo")]))
            check(status == 200 and body == payload, "%s: %d %d bytes" % (how[:2], status, len(body)))
            check("Content-Type: application/octet-stream" in headers, headers)
        status, body, _ = host.curl("--data-binary", "\u00e9t\u00e9", url("/kinds"))
        check(body == b'{"bytes":"[object Uint8Array]","length":5,"text":"\xc3\xa9t\xc3\xa9"}', body)
        status, body, _ = host.curl(url("/kinds"))
        check(body == b'{"bytes":"[object Uint8Array]","length":0,"text":""}', body)
        check(host.curl(url("/view"))[1] == b"\x02\x03\x04", "a view's window")
        check(host.curl(url("/view?buffer=1"))[1] == bytes(range(8)), "an ArrayBuffer")
        check(host.curl(url("/bad"))[0] == 500, "a body that is neither text nor bytes")
        status, _, _ = host.curl("-H", "Transfer-Encoding: chunked", "--data-binary", "@" + os.path.join(public, "big.bin"),
                                 url("/echo"))
        check(status == 413, "a chunked body over the limit: %d" % status)

        # Values of the later kinds an app logs are shown as text.
        check(host.curl(url("/log"))[1] == b"logged", "log route")
        expected = 'rich TypeError: bad 1970-01-01T00:00:00.000Z [[1,"a"]] [2] [Uint8Array 3 bytes] 5n /x/g'
        wait_for(lambda: expected in host.output(), 10, "logged values:\n" + host.output()[-2000:])

        # Icons: the host's own and an app's from its public/ folder.
        status, body, headers = host.curl(host.url("/favicon.ico"))
        check(status == 200 and body[:4] == b"\x00\x00\x01\x00" and "image/x-icon" in headers, "host icon")
        check(b'<link rel="icon" href="/favicon.ico">' in host.curl(host.url("/"))[1], "index links its icon")
        check(host.curl(url("/favicon.ico"))[1] == files["favicon.ico"], "app icon")


run(main)
