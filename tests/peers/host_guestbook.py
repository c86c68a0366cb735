#!/usr/bin/env python3
"""The guestbook keeps its entries in the store: they survive a restart of
the host. Entries are shown escaped, and a form without a message is refused."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "hostsupport"))
from harness import Host, check, run  # noqa: E402


def main(args):
    with Host(args.isle, shipped=["guestbook"], main=args.main) as host:
        host.start()
        status, body, _ = host.curl(host.url("/guestbook/"))
        check(status == 200 and b"<form" in body and b"No entries yet." in body, "empty page: %r" % body)
        status, body, headers = host.curl(host.url("/guestbook/sign"), "--data-urlencode", "name=Zo\u00eb <b>",
                                          "--data-urlencode", "message=Hello & welcome \u2603")
        check(status == 303 and "Location: ./" in headers, "sign: %d %r" % (status, headers))
        status, body, _ = host.curl(host.url("/guestbook/sign"), "-d", "name=nobody&message=")
        check(status == 400 and b"Please give a name and a message." in body, "empty message: %d" % status)
        status, body, _ = host.curl("-L", host.url("/guestbook/sign"), "-d", "name=Second&message=two")
        check(status == 200 and body.index(b"Second") < body.index(b"Zo"), "newest first: %r" % body)

        host.stop()
        host.start()
        status, body, _ = host.curl(host.url("/guestbook/"))
        check(status == 200, "after restart: %d" % status)
        text = body.decode()
        check("Zo\u00eb &lt;b&gt;" in text and "Hello &amp; welcome \u2603" in text,
              "entry lost or not escaped after restart: %r" % text)
        check("<b>" not in text and "nobody" not in text, "unescaped or refused entry shown: %r" % text)


if __name__ == "__main__":
    run(main)
