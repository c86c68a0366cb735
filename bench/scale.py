#!/usr/bin/env python3
"""Scale-out benchmark, with wrk: (1) store operations through an app, a
set then a get per request, on the PostgreSQL store against the LMDB store
(goal: at least 0.5x); (2) two hosts behind HAProxy against one host behind
the same HAProxy (goal: at least 1.6x on 8 cores or more), for an app that renders a page
and for the store app on PostgreSQL. Both sides of each pair have the same
shape and run in alternating rounds; ranges over the rounds are printed.
PostgreSQL runs with fsync on, as LMDB commits to disk too."""
import argparse
import os
import re
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "peers", "hostsupport"))
sys.path.insert(0, os.path.join(ROOT, "tests", "peers", "support"))
from harness import Host  # noqa: E402
import servers  # noqa: E402

ROUNDS = 3
SECONDS = 5
THREADS = 4
CONNECTIONS = 64

KV = r"""
let n = 0;
const value = 'v'.repeat(100);
exports = {
  async handleRequest(request) {
    const key = 'k' + (n++ % 1000);
    await store.set(key, value);
    const got = await store.get(key);
    return {body: got === value ? 'ok' : 'wrong'};
  }
};
"""

# A page of 300 rows built per request: work in the app's task, as a real
# app has, so that the hosts rather than the balancer or wrk set the pace.
PAGE = r"""
const rows = [];
for (let i = 0; i < 300; ++i) rows.push({id: i, name: 'item <' + i + '>', price: i * 1.25});
const escape = (s) => s.replace(/[&<>"]/g, (c) => '&#' + c.charCodeAt(0) + ';');
exports = {
  handleRequest(request) {
    let html = '<table>';
    for (const row of rows) html += '<tr><td>' + row.id + '</td><td>' + escape(row.name) + '</td><td>' + row.price.toFixed(2) + '</td></tr>';
    return {body: html + '</table>'};
  }
};
"""


def wrk(url, seconds=SECONDS, connections=CONNECTIONS):
    r = subprocess.run(["wrk", "-t", str(THREADS), "-c", str(connections), "-d", "%ds" % seconds, url],
                       capture_output=True, text=True, timeout=seconds + 60)
    m = re.search(r"Requests/sec:\s+([0-9.]+)", r.stdout)
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", r.stdout)
    errors = re.search(r"Socket errors: (.*)", r.stdout)
    if not m:
        raise RuntimeError("wrk: " + r.stdout + r.stderr)
    if bad or errors:
        print("   (wrk: %s%s)" % (bad.group(0) if bad else "", errors.group(0) if errors else ""))
    return float(m.group(1))


def span(values):
    return "%.0f-%.0f" % (min(values), max(values))


def ratio_span(a, b):
    ratios = [x / y for x, y in zip(a, b)]
    return "%.2f-%.2fx (median %.2fx)" % (min(ratios), max(ratios), sorted(ratios)[len(ratios) // 2])


def store_bench(isle, pg):
    conninfo = pg.create_database("bench_store")
    apps = {"kv": KV}
    with Host(isle, apps=apps) as lmdb, Host(isle, apps=apps, settings={"storeDatabase": conninfo}) as postgres:
        lmdb.start()
        postgres.start()
        wrk(lmdb.url("/kv/"), 2)
        wrk(postgres.url("/kv/"), 2)
        a, b = [], []
        for _ in range(ROUNDS):
            a.append(wrk(postgres.url("/kv/")))
            b.append(wrk(lmdb.url("/kv/")))
        print("store set+get per request (req/s): PostgreSQL %s, LMDB %s" % (span(a), span(b)))
        print("  PostgreSQL / LMDB: %s (goal >= 0.5x)" % ratio_span(a, b))


def scale_bench(isle, pg, app, source, settings, label):
    apps = {app: source}
    hosts = [Host(isle, apps=apps, settings=dict(settings, proxyAddresses=["127.0.0.1"])) for _ in range(2)]
    try:
        for h in hosts:
            h.start()
        with servers.Haproxy([("127.0.0.1", h.port) for h in hosts], proxy="v2") as two, \
                servers.Haproxy([("127.0.0.1", hosts[0].port)], proxy="v2") as one:
            deadline = time.time() + 30
            while len(two.servers_up()) < 2 and time.time() < deadline:
                time.sleep(0.1)
            wrk(two.url("/%s/" % app), 2, 128)
            a, b = [], []
            for _ in range(ROUNDS):
                a.append(wrk(two.url("/%s/" % app), connections=128))
                b.append(wrk(one.url("/%s/" % app), connections=128))
            print("%s through HAProxy (req/s): two hosts %s, one host %s" % (label, span(a), span(b)))
            print("  two / one: %s (goal >= 1.6x on >= 8 cores; this machine: %d cores)" % (ratio_span(a, b),
                                                                                           os.cpu_count()))
    finally:
        for h in hosts:
            h.cleanup()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--isle", required=True)
    args = parser.parse_args()
    isle = os.path.abspath(args.isle)
    servers.ensure_packages("haproxy", "wrk")
    print("machine: %d cores (shared with other work: figures are noisy)" % os.cpu_count())
    with servers.Postgres(settings={"fsync": "on"}) as pg:
        store_bench(isle, pg)
        scale_bench(isle, pg, "page", PAGE, {}, "page app (300 rows a request)")
        conninfo = pg.create_database("bench_scale")
        scale_bench(isle, pg, "kv", KV, {"storeDatabase": conninfo}, "store app on PostgreSQL")
        print("  (one app's writes take turns on its usage row, each with its commit: they are bounded by\n"
              "   the database's commit rate, not by the number of hosts)")


if __name__ == "__main__":
    main()
