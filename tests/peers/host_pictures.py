#!/usr/bin/env python3
"""The pictures example: an image uploaded from a form (multipart), as the raw
body with Content-Length or chunked comes back byte for byte with the type
its bytes show; what is not an image is refused."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "hostsupport"))
from harness import Host, check, run  # noqa: E402

# A PNG signature followed by every byte value, so that any change shows.
PNG = b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 40 + b"\r\n--not-a-boundary\r\n"
GIF = b"GIF89a" + bytes(range(255, -1, -1)) * 3


def main(args):
    with Host(args.isle, shipped=["pictures"], main=args.main) as host:
        host.start()
        status, body, _ = host.curl(host.url("/pictures/"))
        check(status == 200 and b'enctype="multipart/form-data"' in body and b"No pictures yet." in body,
              "empty page: %d %r" % (status, body[:200]))
        png = os.path.join(host.dir, "up.png")
        gif = os.path.join(host.dir, "up.gif")
        with open(png, "wb") as f:
            f.write(PNG)
        with open(gif, "wb") as f:
            f.write(GIF)

        status, _, headers = host.curl("-F", "picture=@%s;type=text/html" % png, host.url("/pictures/upload"))
        check(status == 303 and "Location: ./" in headers, "form upload: %d\n%s" % (status, headers))
        status, body, headers = host.curl("--data-binary", "@" + gif, host.url("/pictures/upload"))
        check(status == 201 and body == b"picture/2\n", "raw upload: %d %r" % (status, body))
        status, body, _ = host.curl("-H", "Transfer-Encoding: chunked", "--data-binary", "@" + png,
                                    host.url("/pictures/upload"))
        check(status == 201 and body == b"picture/3\n", "chunked upload: %d %r" % (status, body))

        for number, data, kind in [(1, PNG, "image/png"), (2, GIF, "image/gif"), (3, PNG, "image/png")]:
            status, body, headers = host.curl(host.url("/pictures/picture/%d" % number))
            check(status == 200 and body == data, "picture %d: %d, %d bytes" % (number, status, len(body)))
            check("Content-Type: %s\r\n" % kind in headers and "nosniff" in headers, headers)
        status, body, _ = host.curl(host.url("/pictures/"))
        check(b'src="picture/3"' in body and b'src="picture/1"' in body, "list: %r" % body[:400])

        status, body, _ = host.curl("--data-binary", "<script>alert(1)</script>", host.url("/pictures/upload"))
        check(status == 415, "not an image: %d" % status)
        status, body, _ = host.curl("-F", "picture=@%s;filename=x.png" % __file__, host.url("/pictures/upload"))
        check(status == 415 and b"not a PNG" in body, "a form with no image: %d" % status)
        check(host.curl(host.url("/pictures/picture/99"))[0] == 404, "missing picture")


if __name__ == "__main__":
    run(main)
