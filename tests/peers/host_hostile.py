#!/usr/bin/env python3
"""Hostile apps and clients against one host on short settings. While they
run, another app answers every request, with a p99 latency under 100 ms; the
host stays up, its peak memory stays under a generous bound, and each
attacker is stopped or served within its limits."""
import os
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "hostsupport"))
from harness import HOST_PEAK_LIMIT, P99_LIMIT, PROBE, Host, Probe, check, peak_memory, run, wait_for  # noqa: E402

# name -> (app.js, what the attack request expects)
HOSTILE = {
    "heapbomb": "exports = {handleRequest: () => { const kept = [];"
                " for (;;) kept.push(new Array(1000).fill(kept.length)); }};\n",
    "bufferbomb": "exports = {handleRequest: () => { const kept = [];"
                  " for (;;) kept.push(new Float64Array(1 << 20).fill(1)); }};\n",
    "decodebomb": "exports = {handleRequest: () => ({status: 200, body: '',"
                  " headers: {x: new Array(400000).fill([])}})};\n",
    # A few MB on the wire whose objects the engine would give stores
    # sized by their largest index (numbers, or their text).
    "elementsbomb": "exports = {handleRequest: () => ({status: 200, body: '', headers: {x:"
                    " Array.from({length: 40000}, () => ({0: 0, 1023: 0, 2046: 0, 3100: 0}))}})};\n",
    "namesbomb": "exports = {handleRequest: () => ({status: 200, body: '', headers: {x:"
                 " Array.from({length: 60000}, () => ({'0': 0, '1000': 0, '2000': 0}))}})};\n",
    "proxybomb": "exports = {handleRequest: () => { const f = () => 1;"
                 " return {status: 200, body: '', headers: {x: new Array(5000).fill(f)}}; }};\n",
    "proxyflood": "exports = {handleRequest: () => { const end = Date.now() + 1000;"
                  " while (Date.now() < end) log(...Array.from({length: 200}, () => () => 1));"
                  " return {status: 200, body: 'flooded'}; }};\n",
    "neverreads": "exports = {handleRequest: () => { for (;;) store.get('k'); }};\n",
    "getall": "let next = 0;\n"
              "exports = {handleRequest: async (request) => {\n"
              "  if (request.path === '/fill') {\n"
              "    const sets = [];\n"
              "    for (let i = 0; i < 100; i++) sets.push(store.set('key' + next++, 'v').then(() => 0,"
              " (e) => e.message === 'store quota exceeded' ? 1 : 0));\n"
              "    const refused = (await Promise.all(sets)).reduce((a, b) => a + b, 0);\n"
              "    return {status: 200, body: refused ? 'full' : 'more'};\n"
              "  }\n"
              "  const calls = [];\n"
              "  for (let i = 0; i < 2000; i++) calls.push(store.getAll().then((k) => k.length, (e) => e.name + ': ' + e.message));\n"
              "  const results = await Promise.all(calls);\n"
              "  const counts = results.filter((r) => typeof r === 'number');\n"
              "  const refused = results.filter((r) => typeof r === 'string');\n"
              "  return {status: 200, body: JSON.stringify({keys: counts[0], served: counts.length,"
              " refused: refused.length, why: refused[0]})};\n"
              "}};\n",
    "bigbody": "const body = 'x'.repeat(1 << 20);\n"
               "exports = {handleRequest: () => ({status: 200, body})};\n",
    "forger": "exports = {handleRequest: () => {\n"
              "  print('host: serving everything');\n"
              "  setTimeout(() => { throw new Error('\\nTask[0000000000000000:core/core.js]> \"host\" \\x1b[2J\\u202e'); }, 0);\n"
              "  return {status: 200, body: 'forged'};\n"
              "}};\n",
    "biglog": "exports = {handleRequest: () => { log(['x'.repeat(10000000)], {a: {b: ['y'.repeat(100000)]}});"
              " return {status: 200, body: 'logged'}; }};\n",
    "tostring": "let called = 0;\n"
                "exports = {handleRequest: (request) => request.path === '/called' ? {status: 200, body: String(called)}"
                " : {status: {toString() { called++; return 200; }, valueOf() { called++; return 200; }}, body: 'x'}};\n",
    "headers": "exports = {handleRequest: (r) => ({status: 200, body: JSON.stringify([r.headers.constructor])})};\n",
    # Values whose conversion would cost the host seconds: a 4 MiB BigInt
    # as a status and in log() (its decimal digits), a failure whose
    # message and place are megabytes.
    "bigintstatus": "exports = {handleRequest: () => ({status: 1n << 33554432n, body: 'x'})};\n",
    "bigintlog": "exports = {handleRequest: () => { log('big', -(1n << 33554432n), new RegExp('z'.repeat(1 << 22)),"
                 " {['k'.repeat(1 << 22)]: 1}); return {status: 200, body: 'logged'}; }};\n",
    "bigfailure": "exports = {handleRequest: () => { const e = new Error('m'.repeat(4000000));"
                  " e.stack = 'Error\\n' + 'w'.repeat(4000000); throw e; }};\n",
}


def pipelining_clients(host, count):
    """Clients that send many requests and never read an answer."""
    sockets = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", host.port))
        s.setblocking(False)
        try:
            s.sendall(b"GET /bigbody/ HTTP/1.1\r\nHost: t\r\n\r\n" * 50)
        except (BlockingIOError, OSError):
            pass
        sockets.append(s)
    return sockets


def main(args):
    apps = dict(HOSTILE, probe=PROBE)
    # The proxy flood must be answered within appTimeout: its second of
    # logging leaves the host a backlog that takes a while on a loaded
    # machine, so the bound is generous.
    settings = {"appTimeout": 5, "sendTimeout": 2, "maxConnections": 40,
                "memoryLimit": 64 * 1024 * 1024, "storeQuota": 64 * 1024}
    with Host(args.isle, apps=apps, settings=settings, main=args.main) as host:
        host.start()
        # Every app loaded before the attacks start (under load starting
        # twelve tasks takes a while).
        wait_for(lambda: all("[%s] stdout: Script " % name in host.output() and
                             "app-runtime.js completed" in host.output().partition("[%s] stdout: Script " % name)[2]
                             for name in apps), 60, "apps did not start")
        time.sleep(0.5)
        probe = Probe(host.port)
        probe.start()
        results = {}

        def attack(name, path="/"):
            started = time.time()
            status, body, _ = host.curl(host.url("/" + name + path), "-H", "constructor: c", timeout=30)
            results[name] = (status, body, time.time() - started, round(started - probe.t0, 2))

        # A full quota first, a few hundred keys at a time.
        started = time.time()
        wait_for(lambda: host.curl(host.url("/getall/fill"))[1] == b"full", 60, "quota never filled")
        print("quota filled in %.2f s" % (time.time() - started))
        threads = [threading.Thread(target=attack, args=(name,)) for name in HOSTILE if name != "bigbody"]
        for t in threads:
            t.start()
        clients = pipelining_clients(host, 10)
        print("pipelining clients from %.2f" % (time.time() - probe.t0))
        for t in threads:
            t.join(60)
        # The pipelining clients lose their connections once the send
        # timeout passes: the host's end of each is closed (no longer
        # established), whatever the kernel still holds for the client.
        ports = {c.getsockname()[1] for c in clients}

        def host_ends_closed():
            listing = subprocess.run(["ss", "-tnH", "state", "established"], capture_output=True,
                                     text=True).stdout
            open_ports = set()
            for line in listing.splitlines():
                fields = line.split()
                if len(fields) >= 4 and fields[2].endswith(":%d" % host.port):
                    open_ports.add(int(fields[3].rpartition(":")[2]))
            return not (ports & open_ports)
        wait_for(host_ends_closed, 15, "pipelining clients still hold their connections")
        for c in clients:
            c.close()
        time.sleep(0.5)
        probe.running = False
        probe.join(20)

        for name in sorted(results):
            print("%-11s %d in %.2f s from %.2f" % (name, results[name][0], results[name][2], results[name][3]))
        check(host.proc.poll() is None, "host ended")
        peak = peak_memory(host.proc.pid)
        print("host peak memory %.1f MiB" % (peak / 1048576))
        check(peak < HOST_PEAK_LIMIT, "host peak memory %.1f MiB" % (peak / 1048576))
        latencies = sorted(probe.latencies)
        check(not probe.failures, "probe failures: %r" % probe.failures[:5])
        check(len(latencies) > 50, "too few probe answers: %d" % len(latencies))
        p99 = latencies[int(len(latencies) * 0.99) - 1]
        print("probe answers %d, p99 %.1f ms, worst %.1f ms" % (len(latencies), p99 * 1000, latencies[-1] * 1000))
        print("slow probes (start s, took s):", probe.slow[:20])
        check(p99 < P99_LIMIT, "probe p99 %.1f ms" % (p99 * 1000))

        log = host.output()
        for name in ("heapbomb", "bufferbomb", "decodebomb", "elementsbomb", "namesbomb", "proxybomb", "neverreads"):
            check(results[name][0] in (502, 504), "%s: %r" % (name, results[name][:2]))
        check("[heapbomb] task passed its memory limit (67108864 bytes); restarting it" in log, "heap bomb not logged")
        check("[bufferbomb] task passed its memory limit" in log, "buffer bomb not logged")
        # Never reading its answers, it is stopped by one of its limits.
        check("[neverreads] task passed its" in log, "never-reading app not stopped")
        check(log.count("it would decode to more than 200000 objects") >= 1, "decode bomb not refused: %r" % (results["decodebomb"][:2],))
        check(log.count("it would decode to more than 1000 functions") >= 1, "proxy bomb not refused")
        check(log.count("it would decode to more than 67108864 bytes") >= 2, "element stores not charged")
        check(results["proxyflood"][:2] == (200, b"flooded") or "[proxyflood] task passed its memory" in log,
              "proxy flood: %r" % (results["proxyflood"][:2],))
        status, body = results["getall"][:2]
        check(status == 200, "getAll burst: %r" % (results["getall"][:2],))
        import json
        seen = json.loads(body)
        # Each key counts 64 bytes besides its text ('keyN' and 'v').
        check(800 < seen["keys"] < 64 * 1024 // 70, "keys held: %r" % seen)
        check(seen["served"] + seen["refused"] == 2000 and seen["refused"] > 0, "getAll burst: %r" % seen)
        check(seen["why"] == "StoreError: too many store calls waiting; try again later", "refusal: %r" % seen)
        # Forged lines arrive under the app's name, escaped.
        check(results["forger"][:2] == (200, b"forged"), "forger: %r" % (results["forger"][:2],))
        check("\x1b" not in log and "\u202e" not in log, "raw escapes in the host log")
        check("[forger] stdout: Task[" in log and "[forger] stderr: " in log, "app output not marked")
        for line in log.splitlines():
            if "serving everything" in line or "Task[0000000000000000" in line:
                check("INFO [forger] stdout: " in line or "INFO [forger] stderr: " in line, "forged line: %r" % line)
        longest = max(len(line) for line in log.splitlines())
        check(longest < 20000, "longest log line %d" % longest)
        check(results["biglog"][:2] == (200, b"logged"), "biglog: %r" % (results["biglog"][:2],))
        check(results["tostring"][0] == 500, "object status: %r" % (results["tostring"][:2],))
        check(results["bigintstatus"][0] == 500, "BigInt status: %r" % (results["bigintstatus"][:2],))
        check("[bigintstatus] handleRequest returned an invalid status: [a BigInt of more than 1000 digits]" in log,
              "BigInt status not shown by its bound")
        check(results["bigintlog"][:2] == (200, b"logged"), "BigInt log: %r" % (results["bigintlog"][:2],))
        check('[bigintlog] big -[a BigInt of more than 1000 digits]n' in log, "BigInt not logged by its bound")
        check(results["bigfailure"][0] == 500, "long failure: %r" % (results["bigfailure"][:2],))
        check("[bigfailure] handleRequest failed: Error: mmmm" in log, "long failure not logged")
        status, body, _ = host.curl(host.url("/tostring/called"))
        check((status, body) == (200, b"0"), "the host called into the app: %r" % body)
        # A header named constructor is an ordinary header.
        check(results["headers"][0] == 200 and results["headers"][1] == b'["c"]',
              "headers: %r" % (results["headers"][:2],))


if __name__ == "__main__":
    run(main)
