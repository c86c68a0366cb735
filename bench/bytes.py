#!/usr/bin/env python3
"""Bytes, side by side with Node.js 20: a 1 MiB Uint8Array there and back
through a child task against child_process.fork with advanced serialization
of a Buffer of the same size (the whole process tree pinned to one CPU with
taskset, both sides alike, and unpinned beside it); and a 1 MiB static file
through the host with wrk (keep-alive) against a Node http server streaming
the same file with fs.createReadStream. Rounds alternate between the sides;
the ranges of all rounds are printed with the best figures' ratio."""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from host import free_port, need, wait_ready  # noqa: E402
from tasks import run_json  # noqa: E402

ISLE_CHILD = "exports = {echo: (bytes) => bytes};\n"

ISLE_ROUNDS = """
const child = new Task();
child.activate();
(async () => {
  await child.execute('child.js');
  const echo = (await child.getExports()).echo;
  const bytes = new Uint8Array(1 << 20);
  for (let i = 0; i < bytes.length; i++) bytes[i] = i & 255;
  for (let i = 0; i < 20; ++i) await echo(bytes);
  const start = Date.now();
  for (let i = 0; i < ROUNDS; ++i) {
    const back = await echo(bytes);
    if (back.length !== bytes.length || back[12345] !== bytes[12345]) throw new Error('bad echo');
  }
  print({seconds: (Date.now() - start) / 1000});
  child.kill();
})();
"""

NODE_CHILD = "process.on('message', (m) => process.send(m));\n"

NODE_ROUNDS = """
const {fork} = require('child_process');
const child = fork(__dirname + '/node_child.js', [], {serialization: 'advanced'});
const bytes = Buffer.alloc(1 << 20);
for (let i = 0; i < bytes.length; i++) bytes[i] = i & 255;
let resolve = null;
child.on('message', (m) => resolve(m));
const echo = (b) => new Promise((r) => { resolve = r; child.send(b); });
(async () => {
  for (let i = 0; i < 20; ++i) await echo(bytes);
  const start = process.hrtime.bigint();
  for (let i = 0; i < ROUNDS; ++i) {
    const back = await echo(bytes);
    if (back.length !== bytes.length || back[12345] !== bytes[12345]) throw new Error('bad echo');
  }
  console.log(JSON.stringify({seconds: Number(process.hrtime.bigint() - start) / 1e9}));
  child.kill();
})();
"""

NODE_STATIC = """
const http = require('http');
const fs = require('fs');
const file = process.argv[3];
http.createServer((req, res) => {
  fs.stat(file, (error, stat) => {
    if (error) { res.statusCode = 404; return res.end(); }
    res.writeHead(200, {'Content-Type': 'application/octet-stream', 'Content-Length': stat.size});
    fs.createReadStream(file).pipe(res);
  });
}).listen(Number(process.argv[2]), '127.0.0.1');
"""

APP = "exports = {handleRequest: () => ({body: 'not a file'})};\n"


def wrk(url, seconds, pin):
    cmd = ["wrk", "-t1", "-c8", "-d%ds" % seconds, url]
    if pin:
        cmd = ["taskset", "-c", pin] + cmd
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds + 60).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    if re.search(r"Non-2xx or 3xx responses|Socket errors", out):
        print("  wrk reported errors for %s:\n%s" % (url, out))
    return rps


def span(values, unit):
    return "%8.0f .. %8.0f %s" % (min(values), max(values), unit)


def children_bench(args, isle, node, env):
    with tempfile.TemporaryDirectory() as scratch:
        for name, text in [("child.js", ISLE_CHILD), ("rounds.js", ISLE_ROUNDS),
                           ("node_child.js", NODE_CHILD), ("node_rounds.js", NODE_ROUNDS)]:
            with open(os.path.join(scratch, name), "w") as f:
                f.write(text.replace("ROUNDS", str(args.rounds)))
        rates = {}
        for pinned in (True, False):
            prefix = ["taskset", "-c", args.cpu] if pinned else []
            isle_rates, node_rates = [], []
            for _ in range(args.repeat):
                moved = 2 * args.rounds   # MiB, there and back
                isle_rates.append(moved / run_json(prefix + [isle, "rounds.js"], scratch)["seconds"])
                if node:
                    node_rates.append(moved / run_json(prefix + [node, "node_rounds.js"], scratch,
                                                       env)["seconds"])
            rates[pinned] = (isle_rates, node_rates)
    print("1 MiB Uint8Array there and back through a child, MiB/s moved (%d rounds of %d):"
          % (args.repeat, args.rounds))
    for pinned in (True, False):
        isle_rates, node_rates = rates[pinned]
        label = "pinned to CPU %s" % args.cpu if pinned else "unpinned"
        print("  %-18s isle %s" % (label, span(isle_rates, "MiB/s")))
        if node_rates:
            goal = " (goal >= 2.0x)" if pinned else ""
            print("  %-18s node %s   isle/node (advanced, Buffer) = %.2fx%s"
                  % ("", span(node_rates, "MiB/s"), max(isle_rates) / max(node_rates), goal))


def static_bench(args, isle, node, env):
    if not need("wrk", "wrk"):
        print("wrk is not available; skipping the static file benchmark")
        return
    work = tempfile.mkdtemp(prefix="isle-bench-bytes-")
    procs = []
    try:
        public = os.path.join(work, "apps", "files", "public")
        os.makedirs(public)
        with open(os.path.join(work, "apps", "files", "app.js"), "w") as f:
            f.write(APP)
        data = os.urandom(1 << 20)
        with open(os.path.join(public, "one.bin"), "wb") as f:
            f.write(data)
        with open(os.path.join(work, "node_static.js"), "w") as f:
            f.write(NODE_STATIC)
        ports = {"isle": free_port(), "node": free_port()}
        with open(os.path.join(work, "config.json"), "w") as f:
            json.dump({"port": ports["isle"], "address": "127.0.0.1"}, f)
        servers = [("isle host", [isle, os.path.join(ROOT, "core", "core.js")], ports["isle"],
                    "/files/one.bin")]
        if node:
            servers.append(("node stream", [node, "node_static.js", str(ports["node"]),
                                            os.path.join(public, "one.bin")], ports["node"], "/one.bin"))
        results = {}
        for pinned in (True, False):
            for name, cmd, port, path in servers:
                full = (["taskset", "-c", args.cpu] if pinned else []) + cmd
                proc = subprocess.Popen(full, cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        stdin=subprocess.DEVNULL, start_new_session=True)
                procs.append(proc)
                wait_ready(port, proc, path=path)
                got = subprocess.run(["curl", "-s", "http://127.0.0.1:%d%s" % (port, path)],
                                     capture_output=True).stdout
                if got != data:
                    raise SystemExit("%s served the file wrong (%d bytes)" % (name, len(got)))
            wrk_cpu = args.wrk_cpu if pinned else None
            for name, cmd, port, path in servers:
                wrk("http://127.0.0.1:%d%s" % (port, path), 1, wrk_cpu)
            runs = {name: [] for name, _, _, _ in servers}
            for _ in range(args.repeat):
                for name, cmd, port, path in servers:
                    runs[name].append(wrk("http://127.0.0.1:%d%s" % (port, path), args.seconds, wrk_cpu))
            results[pinned] = runs
            while procs:
                proc = procs.pop()
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        print("1 MiB static file, wrk -t1 -c8 -d%ds keep-alive, requests/s (%d rounds):"
              % (args.seconds, args.repeat))
        for pinned in (True, False):
            runs = results[pinned]
            label = "server on CPU %s" % args.cpu if pinned else "unpinned"
            isle_runs = runs["isle host"]
            print("  %-18s isle host   %s" % (label, span(isle_runs, "req/s")))
            if "node stream" in runs:
                goal = " (goal >= 1.0x)" if not pinned else ""
                print("  %-18s node stream %s   isle/node = %.2fx%s"
                      % ("", span(runs["node stream"], "req/s"),
                         max(isle_runs) / max(runs["node stream"]), goal))
    finally:
        for proc in procs:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--isle", required=True)
    parser.add_argument("--rounds", type=int, default=1000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--cpu", default="2")
    parser.add_argument("--wrk-cpu", default="3")
    args = parser.parse_args()
    isle = os.path.abspath(args.isle)
    node = shutil.which("node")
    if not node:
        print("node is not installed: only isle is measured")
    env = dict(os.environ)
    env.pop("NODE_EXTRA_CA_CERTS", None)
    children_bench(args, isle, node, env)
    static_bench(args, isle, node, env)
    return 0


if __name__ == "__main__":
    sys.exit(main())
