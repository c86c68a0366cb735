#!/usr/bin/env python3
"""Two hosts with the same apps and one PostgreSQL store behind HAProxy:
2,000 concurrent increments of the counter app spread over both end at
exactly 2,000; a host killed mid-run loses no acknowledged increment; the
quota holds with both hosts writing at once; a deploy into the apps
directory both hosts watch reaches both."""
import http.client
import json
import os
import shutil
import signal
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "hostsupport"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))
from harness import Host, check, run, wait_for  # noqa: E402
import servers  # noqa: E402

FILL = r"""
exports = {
  async handleRequest(request) {
    try {
      await store.set(request.path.slice(1), 'v'.repeat(100));
      return {status: 201, body: 'stored'};
    } catch (e) {
      return {status: 507, body: e.message};
    }
  }
};
"""

VERSION = "exports = {handleRequest() { return {body: '%s'}; }};\n"

QUOTA = 20000
HEALTH = "/-/health"


class Client:
    """Keep-alive requests to one address, reconnecting after a failure."""

    def __init__(self, port):
        self.port = port
        self.connection = None

    def request(self, method, path, body=None):
        try:
            if self.connection is None:
                self.connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
            self.connection.request(method, path, body=body)
            response = self.connection.getresponse()
            return response.status, response.read()
        except (OSError, http.client.HTTPException):
            if self.connection:
                self.connection.close()
            self.connection = None
            return 0, b""


def spread(port, count, workers, path, on_answer, enough=None):
    """count POSTs to path from `workers` threads; on_answer(status, body).
    With `enough`, they stop early once enough() is true."""
    left = [count]
    lock = threading.Lock()

    def work():
        client = Client(port)
        while True:
            with lock:
                if left[0] == 0 or (enough is not None and enough()):
                    return
                left[0] -= 1
            status, body = client.request("POST", path)
            on_answer(status, body)
    threads = [threading.Thread(target=work) for _ in range(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(300)


def value(host, name):
    status, body, _ = host.curl("--haproxy-protocol", host.url("/counter/" + name))
    check(status == 200, "read %s: %d" % (name, status))
    return json.loads(body)["value"]


def served_by(balancer):
    """Requests each backend has answered (HAProxy's session totals)."""
    counts = {}
    for line in balancer.admin("show stat").splitlines():
        fields = line.split(",")
        if len(fields) > 7 and fields[0] == "hosts" and fields[1] not in ("BACKEND", "FRONTEND"):
            counts[fields[1]] = int(fields[7] or 0)
    return counts


def scale(args, shared):
    with servers.Postgres() as pg:
        conninfo = pg.create_database("scale")
        settings = {"storeDatabase": conninfo, "proxyAddresses": ["127.0.0.1"], "storeQuota": QUOTA,
                    "storeConnections": 4}
        shutil.copytree(os.path.join(os.path.dirname(__file__), "..", "..", "apps", "counter"),
                        os.path.join(shared, "counter"))
        for name, source in (("fill", FILL), ("version", VERSION % "one")):
            os.makedirs(os.path.join(shared, name))
            with open(os.path.join(shared, name, "app.js"), "w") as f:
                f.write(source)
        settings["appsDirectory"] = shared
        settings["appCheckInterval"] = 0.2
        with Host(args.isle, settings=settings, main=args.main) as a, \
                Host(args.isle, settings=settings, main=args.main) as b:
            a.start()
            b.start()
            with servers.Haproxy([("127.0.0.1", a.port), ("127.0.0.1", b.port)], proxy="v2",
                                 check_path=HEALTH) as balancer:
                wait_for(lambda: len(balancer.servers_up()) == 2, 30, "both hosts up")

                # A deploy: both hosts pick up the new version.
                def serves(host, body):
                    return host.curl("--haproxy-protocol", host.url("/version/"))[:2] == (200, body)
                check(serves(a, b"one") and serves(b, b"one"), "first version")
                with open(os.path.join(shared, "version", "app.js.new"), "w") as f:
                    f.write(VERSION % "two")
                os.rename(os.path.join(shared, "version", "app.js.new"), os.path.join(shared, "version", "app.js"))
                wait_for(lambda: serves(a, b"two") and serves(b, b"two"), 30, "the new version on both hosts")

                # 2,000 increments, 40 at a time, over both hosts.
                answers = []
                lock = threading.Lock()

                def keep(status, body):
                    with lock:
                        answers.append((status, body))
                before = served_by(balancer)
                spread(balancer.port, 2000, 40, "/counter/hits", keep)
                ok = [json.loads(body)["value"] for status, body in answers if status == 200]
                check(len(ok) == 2000, "answered: %d of 2000 (%r)" % (len(ok), set(s for s, _ in answers)))
                check(sorted(ok) == list(range(1, 2001)), "every increment saw its own value")
                check(value(a, "hits") == 2000 and value(b, "hits") == 2000, "both hosts read 2000")
                after = served_by(balancer)
                shares = [after[n] - before.get(n, 0) for n in sorted(after)]
                check(min(shares) >= 500, "spread over both hosts: %r" % shares)

                # The quota with both hosts writing at once: 400 distinct
                # keys of ~110 bytes each against 20,000 bytes.
                stored = []

                def count(status, body):
                    with lock:
                        stored.append(status)
                keys = iter(range(400))
                key_lock = threading.Lock()

                def fill_one(client):
                    with key_lock:
                        k = next(keys, None)
                    if k is None:
                        return False
                    status, _ = client.request("POST", "/fill/k%03d" % k)
                    count(status, None)
                    return True

                def filler():
                    client = Client(balancer.port)
                    while fill_one(client):
                        pass
                threads = [threading.Thread(target=filler) for _ in range(20)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join(120)
                check(set(stored) <= {201, 507} and 507 in stored, "fill answers: %r" % set(stored))
                used = int(pg.psql("SELECT convert_from(value, 'UTF8') FROM isle_store "
                                   "WHERE app = 'fill' AND key = ''::bytea", "scale"))
                counted = int(pg.psql("SELECT coalesce(sum(length(key) + length(value)), 0) + 64 * count(*) "
                                      "FROM isle_store WHERE app = 'fill' AND key <> ''::bytea", "scale"))
                keys_stored = int(pg.psql("SELECT count(*) FROM isle_store WHERE app = 'fill' "
                                          "AND key <> ''::bytea", "scale"))
                check(keys_stored == stored.count(201), "stored %d, acknowledged %d" % (keys_stored, stored.count(201)))
                overhead = 64 if counted == used else 0
                if overhead == 0:
                    counted -= 64 * keys_stored
                check(counted == used and used <= QUOTA, "usage %d counted %d quota %d" % (used, counted, QUOTA))
                check(used > QUOTA - 300, "the quota was nearly filled: %d" % used)

                # One host killed mid-run: every acknowledged increment stays.
                acknowledged = []
                attempts = [0]

                def tally(status, body):
                    with lock:
                        attempts[0] += 1
                        if status == 200:
                            acknowledged.append(json.loads(body)["value"])
                        if attempts[0] == 300:
                            os.killpg(a.proc.pid, signal.SIGKILL)
                # Requests that reach the killed host before the balancer's
                # health check marks it down fail, and how many do depends on
                # the machine's load: the requests go on until 1,000 are
                # acknowledged, with a generous cap on the attempts.
                spread(balancer.port, 6000, 20, "/counter/killed", tally,
                       enough=lambda: len(acknowledged) >= 1000)
                final = value(b, "killed")
                check(len(set(acknowledged)) == len(acknowledged), "an acknowledged value was given twice")
                check(len(acknowledged) >= 1000, "acknowledged only %d of %d" % (len(acknowledged), attempts[0]))
                check(final >= len(acknowledged) and final >= max(acknowledged),
                      "lost increments: %d acknowledged, max %d, final %d" % (len(acknowledged), max(acknowledged),
                                                                           final))
                check(final <= attempts[0], "more increments than requests: %d > %d" % (final, attempts[0]))
                wait_for(lambda: balancer.servers_up() == ["h1"], 30, "the killed host marked down")
                status, body = Client(balancer.port).request("GET", "/counter/killed")
                check(status == 200 and json.loads(body)["value"] == final, "served by the survivor")


def main(args):
    # One apps directory for both hosts, as a shared folder would be.
    shared = tempfile.mkdtemp(prefix="isle-shared-apps-")
    try:
        scale(args, shared)
    finally:
        shutil.rmtree(shared, ignore_errors=True)


if __name__ == "__main__":
    run(main)
