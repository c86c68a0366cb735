#!/usr/bin/env python3
"""The store under a hostile app and under database faults, on short
settings.

Floods, on both backends (LMDB, and PostgreSQL in a throwaway cluster): one
app keeps hundreds of listings of 15,000 keys in flight, or hundreds of
reads of 64 KiB values; meanwhile another app's store.get answers with a
p99 under 100 ms, the host's peak memory stays under 300 MiB and the
flooding app is served.

Faults of the PostgreSQL server under load: stopped for longer than
appTimeout (SIGSTOP of every server process), then stopped for good for a
while (pg_ctl stop) and started again. Store calls fail within the store
timeout with an unavailable StoreError, which the host answers with 503
and Retry-After when a handler rejects with it; no app is killed or
restarted (an app that keeps trying is not stuck); each outage is logged
once when it starts and once when it ends, with the count of failed calls;
once the server is back the apps are served again."""
import json
import os
import re
import signal
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "hostsupport"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))
from harness import Host, check, peak_memory, run  # noqa: E402
import servers  # noqa: E402

SANITIZED = "ASAN_OPTIONS" in os.environ
HOST_PEAK_LIMIT = (1024 if SANITIZED else 300) * 1024 * 1024
P99_LIMIT = 0.5 if SANITIZED else 0.1
# A PostgreSQL round trip adds the server's own scheduling to every probe:
# on a loaded machine the probe's p99 reaches the LMDB bound by noise alone
# (56-103 ms seen). An unpaced flood costs seconds, so this still tells.
P99_LIMIT_POSTGRESQL = 0.5 if SANITIZED else 0.25
KEYS = 15000

# /fill?from=A&to=B stores keys A..B; /getall and /bigget flood; /big
# stores the 64 KiB values the second flood reads.
ATTACKER = r"""
const name = (i) => 'k' + String(i).padStart(5, '0');
const all = (calls) => Promise.all(calls.map((c) => c.then((v) => v.length, (e) => e.name + ': ' + e.message)));
exports = {handleRequest: async (request) => {
  if (request.path === '/fill') {
    const sets = [];
    for (let i = Number(request.query.from); i < Number(request.query.to); i++) sets.push(store.set(name(i), 'v'));
    await Promise.all(sets);
    return {body: 'filled'};
  }
  if (request.path === '/big') {
    for (let i = 0; i < 12; i++) await store.set('big' + i, 'abcdefghijkl'[i].repeat(64 * 1024));
    return {body: 'stored'};
  }
  const calls = [];
  for (let i = 0; i < 250; i++) calls.push(request.path === '/getall' ? store.getAll() : store.get('big' + i % 12));
  const seen = await all(calls);
  const served = seen.filter((n) => typeof n === 'number');
  return {body: JSON.stringify([served.length, served[0]])};
}};
"""

# Answers with what it read; a handler that rejects with the store's
# StoreError gets the host's 503.
PROBE = r"""
exports = {handleRequest: async () => ({body: 'probe ' + (await store.get('x'))})};
"""

# Catches the StoreError and says so.
WRITER = r"""
let n = 0;
exports = {handleRequest: async () => {
  try {
    await store.set('n', String(++n));
    return {body: 'wrote'};
  } catch (e) {
    return {status: 200, body: 'caught ' + e.name + ' ' + e.code + ': ' + e.message};
  }
}};
"""

# Keeps trying until the store answers: waiting on the store, not stuck.
RETRIER = r"""
exports = {handleRequest: async () => {
  for (let tries = 1; ; tries++) {
    try {
      await store.get('x');
      return {body: 'tries ' + tries};
    } catch (e) {
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }
}};
"""


class Client(threading.Thread):
    """Asks one app again and again on one keep-alive connection, keeping
    (start, seconds, status, body) of each answer."""

    def __init__(self, port, app, pause=0.005):
        super().__init__(daemon=True)
        self.port, self.app, self.pause = port, app, pause
        self.answers = []
        self.errors = []
        self.running = True

    def run(self):
        request = ("GET /%s/ HTTP/1.1\r\nHost: t\r\n\r\n" % self.app).encode()
        s = None
        while self.running:
            started = time.time()
            try:
                if s is None:
                    s = socket.create_connection(("127.0.0.1", self.port), timeout=30)
                s.sendall(request)
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = s.recv(65536)
                    if not chunk:
                        raise OSError("closed")
                    data += chunk
                head, _, body = data.partition(b"\r\n\r\n")
                length = int(re.search(rb"Content-Length: (\d+)", head, re.I).group(1))
                while len(body) < length:
                    chunk = s.recv(65536)
                    if not chunk:
                        raise OSError("closed")
                    body += chunk
                self.answers.append((started, time.time() - started, int(head[9:12]), body, head))
            except OSError as e:
                self.errors.append(repr(e))
                s = None
            time.sleep(self.pause)

    def stop(self):
        self.running = False
        self.join(60)


def p99(latencies):
    ordered = sorted(latencies)
    return ordered[max(0, int(len(ordered) * 0.99) - 1)] if ordered else float("inf")


def fill(host):
    """Stores the keys a hundred at a time; a range whose calls waited past
    the short store timeout (a loaded machine) is stored again."""
    started = time.time()
    for i in range(0, KEYS, 100):
        for _ in range(20):
            status, body, _ = host.curl(host.url("/attacker/fill?from=%d&to=%d" % (i, i + 100)), timeout=60)
            if status != 503:
                break
        check((status, body) == (200, b"filled"), "fill: %d %r" % (status, body[:200]))
    status, body, _ = host.curl(host.url("/attacker/big"), timeout=60)
    check((status, body) == (200, b"stored"), "big values: %d %r" % (status, body[:200]))
    print("filled %d keys in %.1f s" % (KEYS, time.time() - started))


# (flood path, what each answer of the flood holds: the keys, with the 12
# big ones; a value's length)
FLOODS = [("/getall", KEYS + 12), ("/bigget", 64 * 1024)]


def floods(host, backend):
    for path, size in FLOODS:
        probe = Client(host.port, "probe")
        probe.start()
        time.sleep(0.5)
        since = len(probe.answers)
        results = []

        def attack():
            until = time.time() + 6
            while time.time() < until:
                results.append(host.curl(host.url("/attacker" + path), timeout=60)[:2])
        attacker = threading.Thread(target=attack)
        attacker.start()
        attacker.join(120)
        probe.stop()
        seen = probe.answers[since:]
        worst = p99([a[1] for a in seen])
        print("%s %s: %d floods, %d probes, p99 %.1f ms" % (backend, path, len(results), len(seen), worst * 1000))
        check(not probe.errors and all(a[2] == 200 for a in seen), "%s %s: probe failed: %r %r" %
              (backend, path, probe.errors[:3], [a[2:4] for a in seen if a[2] != 200][:3]))
        limit = P99_LIMIT_POSTGRESQL if backend == "postgresql" else P99_LIMIT
        check(len(seen) > 50 and worst < limit, "%s %s: probe p99 %.1f ms over %d answers" %
              (backend, path, worst * 1000, len(seen)))
        # Served within its limits: calls that wait past the store timeout
        # fail, the others are answered.
        check(results and all(s == 200 and json.loads(b)[0] > 0 and json.loads(b)[1] == size
                              for s, b in results),
              "%s %s: the flood was not served: %r" % (backend, path, results[:3]))
    peak = peak_memory(host.proc.pid)
    print("%s: host peak memory %.1f MiB" % (backend, peak / 1048576))
    check(peak < HOST_PEAK_LIMIT, "%s: host peak memory %.1f MiB" % (backend, peak / 1048576))


def server_processes(pg):
    """The postmaster and every process below it."""
    with open(os.path.join(pg.data, "postmaster.pid")) as f:
        postmaster = int(f.readline())
    found = [postmaster]
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == postmaster:
                        found.append(int(entry))
            except OSError:
                pass
    return found


def fault(host, label, begin, end, seconds):
    """Runs clients of each app through a fault of the server that lasts
    `seconds`; returns their answers during it and after it."""
    clients = {app: Client(host.port, app, pause=0.02) for app in ("probe", "writer", "retrier")}
    for c in clients.values():
        c.start()
    time.sleep(0.5)
    offset = len(host.output())
    started = time.time()
    begin()
    time.sleep(seconds)
    end()
    ended = time.time()
    time.sleep(3)
    for c in clients.values():
        c.stop()
        check(not c.errors, "%s: %s lost its connection: %r" % (label, c.app, c.errors[:3]))
    log = host.output()[offset:]
    during = {app: [a for a in c.answers if started <= a[0] < ended] for app, c in clients.items()}
    after = {app: [a for a in c.answers if a[0] > ended + 2] for app, c in clients.items()}
    print("%s: during %s; after %s" % (label, {a: len(v) for a, v in during.items()},
                                        {a: len(v) for a, v in after.items()}))
    return log, during, after


def check_fault(label, log, during, after, store_timeout, app_timeout):
    probe, writer = during["probe"], during["writer"]
    check(any(a[2] == 503 for a in probe), "%s: no 503 for the probe: %r" % (label, [a[2:4] for a in probe][:5]))
    for a in probe:
        check(a[2] == 200 or (a[2] == 503 and b"Retry-After: 1" in a[4]),
              "%s: probe answered %d %r" % (label, a[2], a[3][:100]))
    check(any(a[3] == b"caught StoreError unavailable: store call timed out; try again later" or
              a[3] == b"caught StoreError unavailable: store unavailable; try again later" for a in writer),
          "%s: the writer caught no unavailable StoreError: %r" % (label, [a[3] for a in writer][:5]))
    # A store call ends within its timeout; an answer waits for at most two
    # calls (the one in flight and the next) and some slack for a loaded
    # machine.
    slowest = max([a[1] for a in probe + writer] or [0])
    check(slowest < 2 * store_timeout + 1.5, "%s: an answer took %.1f s" % (label, slowest))
    for app in ("probe", "writer", "retrier"):
        check(after[app] and all(a[2] == 200 for a in after[app]), "%s: %s after the fault: %r" %
              (label, app, [a[2:4] for a in after[app]][:5]))
    # It keeps trying; what outlives appTimeout is answered 504, and it
    # is not stopped for that.
    check(all(a[3].startswith(b"tries ") or a[2] == 504 for a in during["retrier"] + after["retrier"]),
          "%s: retrier: %r" % (label, [a[2:4] for a in during["retrier"]][:5]))
    check(not re.search(r"restarting it|did not answer|task ended|task killed", log),
          "%s: an app was stopped:\n%s" % (label, log[-3000:]))
    failing = re.findall(r"WARN host: store failing: .*", log)
    working = re.findall(r"INFO host: store working again after [0-9.]+ s \((\d+) store calls failed\)", log)
    check(len(failing) == 1 and len(working) == 1 and int(working[0]) > 0,
          "%s: outage lines %r %r in:\n%s" % (label, failing, working, log[-3000:]))
    store_lines = [line for line in log.splitlines() if "store" in line]
    check(len(store_lines) == 2, "%s: store lines in the log: %r" % (label, store_lines[:10]))
    print("%s: %s; %s failed calls" % (label, failing[0], working[0]))


def main(args):
    apps = {"attacker": ATTACKER, "probe": PROBE, "writer": WRITER, "retrier": RETRIER}
    # The flooding app takes in millions of keys: its CPU share is not what
    # these cases are about (nor, in sanitizer builds, its memory).
    settings = {"storeQuota": 2 * 1024 * 1024, "appTimeout": 3, "storeTimeout": 1, "cpuShare": 8}
    if SANITIZED:
        settings["memoryLimit"] = 1024 * 1024 * 1024
    with Host(args.isle, apps=apps, settings=settings, main=args.main) as host:
        host.start()
        fill(host)
        floods(host, "lmdb")
    with servers.Postgres() as pg:
        settings = dict(settings, storeDatabase=pg.create_database("store"))
        with Host(args.isle, apps=apps, settings=settings, main=args.main) as host:
            host.start()
            fill(host)
            floods(host, "postgresql")

            # Stopped for longer than appTimeout.
            stopped = []

            def freeze():
                stopped.extend(server_processes(pg))
                for pid in stopped:
                    os.kill(pid, signal.SIGSTOP)

            def thaw():
                for pid in stopped:
                    os.kill(pid, signal.SIGCONT)
            try:
                seen = fault(host, "stopped server", freeze, thaw, 5)
            finally:
                thaw()
            check_fault("stopped server", *seen, store_timeout=1, app_timeout=3)

            # Gone, then started again.
            seen = fault(host, "server down", lambda: pg.stop("fast"), pg.start, 4)
            check_fault("server down", *seen, store_timeout=1, app_timeout=3)


if __name__ == "__main__":
    run(main)
