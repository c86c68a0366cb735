#!/usr/bin/env python3
"""Batches bounded both ways: bursts of concurrent 1 MiB uploads (with a
length and chunked) reach an app in bounded batches, and a hundred
concurrent downloads of a 1 MiB picture leave it in bounded answers, so the
app is never killed, its restart back-off never grows, and whatever is not
served is refused 503 with Retry-After, while another app stays quick and
the host's memory bounded."""
import os
import socket
import sys
import threading
import time
from collections import Counter

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "hostsupport"))
from harness import PROBE, SANITIZED, Host, Probe, check, check_host_memory, peak_memory, run, wait_for  # noqa: E402

# An upload app that holds each request a little (as one that stores it
# would) and answers with the number of bytes it got.
UPLOAD = ("exports = {handleRequest: async (r) => {"
          " await new Promise((done) => setTimeout(done, 50));"
          " return {body: String(r.bytes.length) + ' ' + r.body.length}; }};\n")
MIB = 1 << 20


def upload(port, body, chunked, results):
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=60)
        if chunked:
            head = b"POST /upload/ HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
            data = head + b"%x\r\n" % len(body) + body + b"\r\n0\r\n\r\n"
        else:
            head = b"POST /upload/ HTTP/1.1\r\nHost: t\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body)
            data = head + body
        try:
            s.sendall(data)
        except OSError:
            pass                      # refused before the body was read: the answer is there
        answer = b""
        while True:
            try:
                chunk = s.recv(65536)
            except OSError:
                break
            if not chunk:
                break
            answer += chunk
        s.close()
        results.append(answer)
    except OSError as e:
        results.append(repr(e).encode())


def download(host, path, results):
    status, body, headers = host.curl(host.url(path), timeout=60)
    results.append((status, len(body), "retry-after" in headers.lower()))


def burst(target, arguments):
    results = []
    threads = [threading.Thread(target=target, args=a + (results,)) for a in arguments]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    return results


def main(args):
    # Sanitizer builds take far more resident memory for the same heap.
    settings = {"memoryLimit": (256 if SANITIZED else 64) * MIB, "appTimeout": 10}
    with Host(args.isle, apps={"upload": UPLOAD, "probe": PROBE}, shipped=["pictures"], settings=settings,
              main=args.main) as host:
        host.start()
        body = bytes((i * 7 + 3) & 255 for i in range(MIB))
        with Probe(host.port) as probe:
            # Three bursts of 240 uploads each, with a length, then chunked.
            for chunked in (False, False, True):
                answers = burst(upload, [(host.port, body, chunked)] * 240)
                kinds = Counter(a[:12] for a in answers)
                print("burst (chunked %s): %r" % (chunked, dict(kinds)), peak_memory(host.proc.pid) >> 20)
                for a in answers:
                    if a.startswith(b"HTTP/1.1 200"):
                        check(a.endswith(b"\r\n\r\n%d %d" % (MIB, len(body.decode("utf-8", "replace")))),
                              "upload answer: %r" % a[-100:])
                    else:
                        check(a.startswith(b"HTTP/1.1 503") and b"Retry-After: 1\r\n" in a,
                              "upload refused otherwise: %r" % a[:200])
                check(kinds[b"HTTP/1.1 200"] >= 20, "too few uploads served: %r" % dict(kinds))
                # The app answers at once afterwards: it never waits out a back-off.
                status, answer, _ = host.curl(host.url("/upload/"), "--data-binary", "x")
                check((status, answer) == (200, b"1 1"), "after a burst: %d %r" % (status, answer))

            # One picture of 1 MiB, fetched by 100 clients at once.
            png = os.path.join(host.dir, "big.png")
            with open(png, "wb") as f:
                f.write(b"\x89PNG\r\n\x1a\n" + bytes(i & 255 for i in range(MIB - 8)))
            status, answer, _ = host.curl("--data-binary", "@" + png, host.url("/pictures/upload"))
            check(status == 201, "picture upload: %d %r" % (status, answer))
            path = "/pictures/" + answer.decode().strip()
            for _ in range(2):
                answers = burst(download, [(host, path)] * 100)
                print("downloads", peak_memory(host.proc.pid) >> 20)
                check(all(a == (200, MIB, False) for a in answers),
                      "downloads: %r" % Counter(answers).most_common(5))

        log = host.output()
        check("refused a message" not in log, "an answer message was refused:\n" + log[-3000:])
        check("restarting it" not in log and "task ended" not in log, "an app was stopped:\n" + log[-3000:])
        status, metrics, _ = host.curl(host.url("/-/metrics"))
        check(b"isle_app_restarts_total{" not in metrics, "restarts counted: %r" % [
            line for line in metrics.splitlines() if b"restarts_total{" in line])
        probe.verify()
        check_host_memory(host)


if __name__ == "__main__":
    run(main)
