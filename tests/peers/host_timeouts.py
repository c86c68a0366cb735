#!/usr/bin/env python3
"""Idle and stalled connections are dropped after their time limits, and a
stalled client never holds up another."""
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "hostsupport"))
from harness import Host, check, run, status_of, wait_for  # noqa: E402


def read_until_close(s, limit):
    s.settimeout(limit)
    data = b""
    started = time.time()
    while True:
        try:
            chunk = s.recv(4096)
        except (socket.timeout, ConnectionResetError):
            break
        if not chunk:
            break
        data += chunk
    return data, time.time() - started


def main(args):
    # The request limit leaves room for five requests of other clients on a
    # loaded machine before the stalled ones are dropped.
    settings = {"keepAliveTimeout": 1, "requestTimeout": 8}
    with Host(args.isle, shipped=["hello"], settings=settings, main=args.main) as host:
        host.start()
        # Idle before the first request, and idle after an answer.
        idle = socket.create_connection(("127.0.0.1", host.port))
        after = socket.create_connection(("127.0.0.1", host.port))
        after.sendall(b"GET /hello/ HTTP/1.1\r\nHost: t\r\n\r\n")
        # A request that stops half-way, and one that trickles in byte by byte.
        stalled = socket.create_connection(("127.0.0.1", host.port))
        stalled.sendall(b"POST /hello/ HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc")
        trickle = socket.create_connection(("127.0.0.1", host.port))
        trickle.settimeout(0.1)

        # Meanwhile other clients are served at once.
        for _ in range(5):
            started = time.time()
            status, _, _ = host.curl(host.url("/hello/"))
            check(status == 200 and time.time() - started < 6, "served while others stall")
        for ch in b"GET /hello/ HTTP/1.1\r\nHost: t\r\n":
            try:
                trickle.sendall(bytes([ch]))
            except OSError:
                break
            time.sleep(0.1)

        data, took = read_until_close(idle, 30)
        check(data == b"", "idle connection got %r" % data)
        data, took = read_until_close(after, 30)
        check(status_of(data) == 200 and data.endswith(b"Hello, world!\n"), "answer before idle close: %r" % data)
        data, took = read_until_close(stalled, 30)
        check(status_of(data) == 408, "stalled body: %r" % data)
        data, took = read_until_close(trickle, 30)
        check(status_of(data) == 408, "trickled head: %r" % data)
        for s in (idle, after, stalled, trickle):
            s.close()

    # Connections over the limit are refused with 503; the others are served.
    with Host(args.isle, shipped=["hello"], settings={"maxConnections": 2}, main=args.main) as host:
        host.start()
        held = [socket.create_connection(("127.0.0.1", host.port)) for _ in range(2)]
        time.sleep(0.5)
        answer = host.raw(b"GET /hello/ HTTP/1.1\r\nHost: t\r\n\r\n", timeout=20)
        check(status_of(answer) == 503, "over the connection limit: %r" % answer)
        held[0].sendall(b"GET /hello/ HTTP/1.1\r\nHost: t\r\n\r\n")
        data = b""
        while not data.endswith(b"Hello, world!\n"):
            chunk = held[0].recv(4096)
            check(chunk, "held connection closed: %r" % data)
            data += chunk
        held[1].close()
        wait_for(lambda: host.curl(host.url("/hello/"))[0] == 200, 30, "no service after a connection was freed")
        held[0].close()


if __name__ == "__main__":
    run(main)
