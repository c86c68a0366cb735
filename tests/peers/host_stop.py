#!/usr/bin/env python3
"""Graceful stop, with the whole process group signalled as a terminal or a
service manager does: requests in flight get their answers, an idle
keep-alive connection is closed, a request still arriving is answered (its
health check says 503), new connections are refused, the apps stop and the
host ends with status 0. A second signal stops at once, without waiting for the requests in flight."""
import os
import signal
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "hostsupport"))
from harness import Host, check, run, status_of, wait_for  # noqa: E402
import peertest  # noqa: E402

SLOW = r"""
exports = {
  handleRequest(request) {
    const ms = Number(request.query.ms || 1500);
    return new Promise((resolve) => setTimeout(() => resolve({body: 'slept ' + ms + '\n'}), ms));
  }
};
"""

TIMESTAMPED = r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (INFO|WARN|ERROR) "


def app_tasks(host):
    """Pids of the host's app task processes."""
    return peertest.task_processes(host.proc.pid)


def graceful(isle):
    with Host(isle, apps={"slow": SLOW}, shipped=["hello"], settings={"gracePeriod": 10}) as host:
        host.start()
        children = app_tasks(host)
        check(len(children) == 2, "two app tasks: %r" % children)
        # An idle keep-alive connection, answered once.
        idle = socket.create_connection(("127.0.0.1", host.port), timeout=10)
        idle.sendall(b"GET /hello/ HTTP/1.1\r\nHost: a\r\n\r\n")
        check(idle.recv(4096).startswith(b"HTTP/1.1 200"), "idle connection's first answer")
        # A request still arriving when the signal comes.
        arriving = socket.create_connection(("127.0.0.1", host.port), timeout=10)
        arriving.sendall(b"GET /-/health HTTP/1.1\r\nHo")
        results = {}

        def slow(i):
            results[i] = host.curl(host.url("/slow/?ms=%d" % (1500 + 100 * i)))

        threads = [threading.Thread(target=slow, args=(i,)) for i in range(4)]
        for t in threads:
            t.start()
        time.sleep(0.6)               # all four are with the app now
        os.killpg(host.proc.pid, signal.SIGTERM)
        signalled = time.time()
        # The idle connection is closed at once.
        idle.settimeout(5)
        check(idle.recv(4096) == b"", "idle keep-alive connection not closed")
        idle.close()
        # New connections are refused.
        def refused():
            try:
                socket.create_connection(("127.0.0.1", host.port), timeout=2).close()
                return False
            except ConnectionRefusedError:
                return True
        wait_for(refused, 3, "new connections still accepted while stopping")
        arriving.sendall(b"st: a\r\n\r\n")
        answer = b""
        while True:
            chunk = arriving.recv(4096)
            if not chunk:
                break
            answer += chunk
        arriving.close()
        check(status_of(answer) == 503 and b"Connection: close" in answer and answer.endswith(b"stopping\n"),
              "health while stopping: %r" % answer)
        for t in threads:
            t.join(30)
        for i in range(4):
            status, body, _ = results[i]
            check(status == 200 and body == b"slept %d\n" % (1500 + 100 * i),
                  "request %d in flight: %r" % (i, results[i]))
        host.proc.wait(15)
        check(host.proc.returncode == 0, "status after a graceful stop: %r" % host.proc.returncode)
        check(time.time() - signalled < 8, "the stop took %.1f s" % (time.time() - signalled))
        # The apps ignored the group's signal and were stopped by the host.
        for pid in children:
            check(not os.path.exists("/proc/%d/stat" % pid) or "Z" in open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()[0],
                  "app task %d still running" % pid)
        out = host.output()
        check("host: SIGTERM: stopping" in out and "host: stopped" in out, "stop lines:\n" + out[-2000:])
        check("task ended" not in out, "an app task ended on the group's signal:\n" + out[-2000:])
        import re
        host_lines = [line for line in out.splitlines() if "host:" in line]
        check(host_lines and all(re.match(TIMESTAMPED, line) for line in host_lines),
              "host lines without timestamp and level: %r" % host_lines)


def at_once(isle):
    with Host(isle, apps={"slow": SLOW}, settings={"gracePeriod": 30}) as host:
        host.start()
        results = []
        t = threading.Thread(target=lambda: results.append(host.curl(host.url("/slow/?ms=20000"))))
        t.start()
        time.sleep(0.6)
        os.killpg(host.proc.pid, signal.SIGINT)      # Ctrl-C
        time.sleep(0.5)
        check(host.proc.poll() is None, "ended before its request was answered")
        started = time.time()
        os.killpg(host.proc.pid, signal.SIGINT)
        host.proc.wait(10)
        check(time.time() - started < 5, "a second signal took %.1f s" % (time.time() - started))
        check(host.proc.returncode == 0, "status after a stop at once: %r" % host.proc.returncode)
        t.join(30)
        check("SIGINT again: stopping at once" in host.output(), "second signal line")


def main(args):
    graceful(args.isle)
    at_once(args.isle)


if __name__ == "__main__":
    run(main)
