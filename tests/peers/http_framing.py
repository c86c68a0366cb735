#!/usr/bin/env python3
"""The framing table (tests/native/http_framing_cases.tsv) end to end: each
request sent whole to HttpServer is answered as the table says (refused
with its status, or accepted with a body of its length), and the cases the
table marks "proxy" are framed the same way by HAProxy in front of it
(refused by it or by us, or passed on with the same body). With --survey,
prints HAProxy's verdict on every case instead."""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "http_support"))
from harness import Client, Server  # noqa: E402

import peertest  # noqa: E402
from peertest import expect  # noqa: E402
from servers import Haproxy  # noqa: E402

TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "native", "http_framing_cases.tsv")

SCRIPT = r"""
const server = new HttpServer({
  async onRequest(request) {
    const length = request.body === null ? 0 : (await request.body.bytes()).length;
    return {body: 'body ' + length};
  },
  bodyTimeout: 2000, headTimeout: 2000
});
server.listen('127.0.0.1', $port).then(() => print('listening'));
"""


def decode(text):
    out = bytearray()
    i = 0
    while i < len(text):
        c = text[i]
        if c != "\\":
            out += c.encode("latin-1")
            i += 1
            continue
        n = text[i + 1]
        if n in "rnt\\":
            out += {"r": b"\r", "n": b"\n", "t": b"\t", "\\": b"\\"}[n]
            i += 2
        elif n == "x":
            out.append(int(text[i + 2:i + 4], 16))
            i += 4
        else:
            m = re.match(r"\\\*(\d+)\(", text[i:])
            start = i + m.end()
            depth, j = 1, start
            while depth:
                depth += {"(": 1, ")": -1}.get(text[j], 0)
                j += 1
            out += decode(text[start:j - 1]) * int(m.group(1))
            i = j
    return bytes(out)


def cases():
    with open(TABLE) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            name, expect_text, peer, request = line.rstrip("\n").split("\t")
            yield name, expect_text, peer == "proxy", decode(request)


def verdict(port, data):
    """What the server at port makes of data: "status N", "ok BODY", or
    "no answer" (it waits for more)."""
    client = Client(port, timeout=3)
    try:
        client.send(data)
    except OSError:
        pass
    answer = client.answer()
    while answer is not None and answer.status < 200:
        answer = client.answer()
    client.close()
    if answer is None:
        return "no answer"
    if answer.status == 200 and answer.body.startswith(b"body "):
        return "ok " + answer.body[5:].decode()
    if answer.status == 200 and answer.body == b"":
        return "ok 0"  # OPTIONS *, which the server answers itself
    return "status %d" % answer.status


def expected(text):
    """The verdict the server gives for a table entry (an incomplete body
    gets no answer)."""
    if text.startswith("status"):
        return text
    _, body, rest = text.split()
    return "no answer" if rest == "-" else "ok " + body


def main(args):
    survey = "--survey" in sys.argv
    with Server(args.isle, SCRIPT) as server:
        if not survey:
            for name, text, _, data in cases():
                if expected(text) == "no answer":
                    continue
                seen = verdict(server.port, data)
                expect(seen == expected(text), "%s: %s" % (name, text), str(seen))
        with Haproxy([("127.0.0.1", server.port)], proxy=None, check_path=None) as balancer:
            for name, text, peer, data in cases():
                if not (peer or survey) or expected(text) == "no answer":
                    continue
                seen = verdict(balancer.port, data)
                agrees = (seen == expected(text) if text.startswith("ok")
                          else seen.startswith("status 4") or seen.startswith("status 5"))
                if survey:
                    print("%-36s %-14s haproxy: %-12s %s" % (name, text, seen, "" if agrees else "DIFFERS"))
                else:
                    expect(agrees, "%s through HAProxy: %s" % (name, text), str(seen))


if __name__ == "__main__":
    peertest.run(main, ("--survey", {"action": "store_true"}))
