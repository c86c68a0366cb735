#!/usr/bin/env python3
"""The apps' store through the host, one table of cases run against both
backends: LMDB in the data directory and PostgreSQL (a throwaway cluster).
Values, U+0000 and non-ASCII keys, bytewise listings, remove, compare-and-
set, every refusal, the quota, confinement between apps, data kept across a
restart; writers retried at SERIALIZABLE; then --migrate copies an LMDB
store into PostgreSQL."""
import json
import os
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "hostsupport"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))
from harness import Host, check, run  # noqa: E402
import servers  # noqa: E402

# Calls arrive as {"op": name, "args": [...]}; "<undefined>" stands for
# undefined both ways.
STORE_APP = r"""
const U = '<undefined>';
exports = {
  async handleRequest(request) {
    const call = JSON.parse(request.body);
    const args = call.args.map((a) => a === U ? undefined : a);
    try {
      const value = await store[call.op](...args);
      return {body: JSON.stringify({ok: value === undefined ? U : value})};
    } catch (e) {
      return {body: JSON.stringify({error: [e.name, e.message]})};
    }
  }
};
"""

U = "<undefined>"
BIG = "x" * 1700
QUOTA = 2100


def refused(message):
    return {"error": ["StoreError", message]}


def ok(value):
    return {"ok": value}


# (app, op, args, expected), run in order on an empty store with a quota of
# 2,100 bytes (whether or not each key also counts a fixed overhead).
CASES = [
    ("one", "get", ["a"], ok(U)),
    ("one", "set", ["a", "1"], ok(U)),
    ("one", "get", ["a"], ok("1")),
    ("one", "set", ["a", "2"], ok(U)),
    ("one", "get", ["a"], ok("2")),
    ("one", "set", ["k\u0000z", "v\u0000w"], ok(U)),
    ("one", "get", ["k\u0000z"], ok("v\u0000w")),
    ("one", "get", ["k"], ok(U)),
    ("one", "set", ["\u00e9\u20ac\U0001F600", "\u00fc"], ok(U)),
    ("one", "get", ["\u00e9\u20ac\U0001F600"], ok("\u00fc")),
    ("one", "set", ["b/c", ""], ok(U)),
    ("one", "get", ["b/c"], ok("")),
    # Bytewise order of the UTF-8 keys.
    ("one", "getAll", [], ok(["a", "b/c", "k\u0000z", "\u00e9\u20ac\U0001F600"])),
    ("one", "remove", ["a"], ok(True)),
    ("one", "remove", ["a"], ok(False)),
    ("one", "get", ["a"], ok(U)),
    # Compare-and-set.
    ("one", "compareAndSet", ["c", U, "1"], ok(True)),
    ("one", "compareAndSet", ["c", U, "2"], ok(False)),
    ("one", "compareAndSet", ["c", "0", "2"], ok(False)),
    ("one", "compareAndSet", ["c", "1", "2"], ok(True)),
    ("one", "get", ["c"], ok("2")),
    ("one", "compareAndSet", ["c", "2", U], ok(True)),
    ("one", "get", ["c"], ok(U)),
    ("one", "compareAndSet", ["c", U, U], ok(True)),
    ("one", "compareAndSet", ["c", "2", U], ok(False)),
    # Refusals.
    ("one", "set", [5, "x"], refused("key must be a string")),
    ("one", "set", ["", "x"], refused("key must not be empty")),
    ("one", "get", ["k" * 600], refused("key is too long")),
    ("one", "set", ["x", 5], refused("value must be a string")),
    ("one", "set", ["x", "v" * 70000], refused("value is too long")),
    ("one", "compareAndSet", ["x", 5, "v"], refused("expected value must be a string or undefined")),
    ("one", "compareAndSet", ["x", U, 5], refused("value must be a string or undefined")),
    # A lone surrogate is stored as U+FFFD.
    ("one", "set", ["\ud800", "lone"], ok(U)),
    ("one", "get", ["\ufffd"], ok("lone")),
    # The quota: a write past it is refused and leaves nothing; shrinking
    # and removing give room back.
    ("one", "set", ["big", BIG], ok(U)),
    ("one", "set", ["big2", "y" * 400], refused("store quota exceeded")),
    ("one", "compareAndSet", ["big2", U, "y" * 400], refused("store quota exceeded")),
    ("one", "get", ["big2"], ok(U)),
    ("one", "set", ["big", "x" * 500], ok(U)),
    ("one", "set", ["big2", "y" * 400], ok(U)),
    ("one", "remove", ["big"], ok(True)),
    ("one", "remove", ["big2"], ok(True)),
    ("one", "set", ["big", BIG], ok(U)),
    # Another app sees none of it, and its quota is its own.
    ("two", "get", ["b/c"], ok(U)),
    ("two", "getAll", [], ok([])),
    ("two", "remove", ["big"], ok(False)),
    ("two", "compareAndSet", ["big", U, "mine"], ok(True)),
    ("two", "set", ["other", BIG], ok(U)),
    ("one", "get", ["big"], ok(BIG)),
    ("two", "getAll", [], ok(["big", "other"])),
]


def call(host, app, op, args):
    status, body, _ = host.curl("-X", "POST", "--data-binary", json.dumps({"op": op, "args": args}),
                                host.url("/%s/" % app))
    check(status == 200, "%s %s: status %d %r" % (op, args, status, body[:200]))
    return json.loads(body)


def run_cases(host, backend):
    for app, op, args, expected in CASES:
        got = call(host, app, op, args)
        check(got == expected, "%s: %s.%s(%s): %r, expected %r" % (backend, app, op, json.dumps(args)[:80],
                                                                   str(got)[:200], expected))
    # Kept across a restart of the host.
    host.stop()
    host.start()
    check(call(host, "one", "get", ["\u00e9\u20ac\U0001F600"]) == ok("\u00fc"), "%s: after restart" % backend)
    check(call(host, "one", "set", ["big2", "y" * 400]) == refused("store quota exceeded"),
          "%s: the quota's count after a restart" % backend)


def main(args):
    apps = {"one": STORE_APP, "two": STORE_APP}
    with Host(args.isle, apps=apps, settings={"storeQuota": QUOTA}, main=args.main) as host:
        host.start()
        run_cases(host, "lmdb")
        data = os.path.join(host.dir, "data")
        with servers.Postgres() as pg:
            conninfo = pg.create_database("store")
            with Host(args.isle, apps=apps, main=args.main,
                      settings={"storeQuota": QUOTA, "storeDatabase": conninfo}) as pghost:
                pghost.start()
                run_cases(pghost, "postgresql")
                check(pg.psql("SELECT count(*) FROM isle_store WHERE app = 'one'", "store") == "6",
                      "rows of app one (keys and the usage row)")
                # The database restarts: calls fail with a StoreError at
                # worst, and the store reconnects by itself.
                pg.restart()
                seen = [call(pghost, "one", "get", ["b/c"]) for _ in range(3)]
                check(all(r in (ok(""), refused("get failed")) for r in seen) and seen[-1] == ok(""),
                      "after the database restarted: %r" % seen)

            # At SERIALIZABLE (as distributed engines run), concurrent
            # writers of one app fail with 40001; the store retries them.
            serial = pg.create_database("serial")
            pg.psql("ALTER DATABASE serial SET default_transaction_isolation = 'serializable'")
            with Host(args.isle, apps=apps, main=args.main,
                      settings={"storeQuota": QUOTA * 10, "storeDatabase": serial}) as shost:
                shost.start()
                results = []
                threads = [threading.Thread(target=lambda i=i: results.append(
                    call(shost, "one", "set", ["s%02d" % i, "v" * 50]))) for i in range(40)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join(60)
                check(results == [ok(U)] * 40, "concurrent writes at SERIALIZABLE: %r" % results)
                used = pg.psql("SELECT convert_from(value, 'UTF8') FROM isle_store WHERE app = 'one' "
                               "AND key = ''::bytea", "serial")
                check(int(used) == 40 * (64 + 3 + 50), "usage at SERIALIZABLE: %s" % used)

            # --migrate copies the LMDB store of the first host.
            target = pg.create_database("migrated")
            host.stop()
            host.settings["storeDatabase"] = target
            host.write_config()
            r = subprocess.run([host.isle, host.main, "--", "--migrate"], cwd=host.dir,
                               capture_output=True, text=True, timeout=60)
            check(r.returncode == 0 and "host: migrated 7 keys of 2 apps into the store database" in r.stdout,
                  "migrate: %d %s %s" % (r.returncode, r.stdout, r.stderr))
            host.start()
            check(call(host, "one", "getAll", []) == ok(["b/c", "big", "k\u0000z", "\u00e9\u20ac\U0001F600",
                                                          "\ufffd"]), "migrated listing")
            check(call(host, "one", "get", ["k\u0000z"]) == ok("v\u0000w"), "migrated value")
            check(call(host, "one", "set", ["big2", "y" * 400]) == refused("store quota exceeded"),
                  "migrated usage")
            check(call(host, "two", "get", ["other"]) == ok(BIG), "migrated second app")
            host.stop()
            check(os.path.isdir(data), "the LMDB store stays")


if __name__ == "__main__":
    run(main)
