#!/usr/bin/env python3
"""Store and file benchmark: isle beside a C program on liblmdb (the limit),
Node.js with the npm lmdb package, and cat.

Store: one transaction per operation, 16-byte keys, 100-byte values; 5,000
set calls (each committed), then 100,000 get calls over those keys (best of
three rounds), each side run five times in turn. Files: readFile and
writeFile of a 4 MiB - 1 byte file, apart and together, against cat reading
and copying the same bytes."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "bench", "out")
NSET = 5000
NGET = 100000
ROUNDS = 3
RUNS = 5
FILE_SIZE = 4 * 1024 * 1024 - 1
COPIES = 40

ISLE_STORE = """
const db = Database('%(dir)s');
const keys = [];
for (let i = 0; i < %(nset)d; i++) keys.push('key' + String(i).padStart(13, '0'));
const value = 'v'.repeat(100);
let start = Date.now();
for (let i = 0; i < %(nset)d; i++) db.set(keys[i], value);
const set = %(nset)d * 1000 / (Date.now() - start);
let get = 0;
for (let round = 0; round < %(rounds)d; round++) {
  let total = 0;
  start = Date.now();
  for (let i = 0; i < %(nget)d; i++) total += db.get(keys[i %% %(nset)d]).length;
  const elapsed = Date.now() - start;
  if (total !== %(nget)d * 100) throw new Error('wrong total ' + total);
  get = Math.max(get, %(nget)d * 1000 / elapsed);
}
print('set', set, 'get', get);
"""

NODE_STORE = """
const { open } = require('lmdb');
const db = open({ path: '%(dir)s', encoding: 'string' });
const keys = [];
for (let i = 0; i < %(nset)d; i++) keys.push('key' + String(i).padStart(13, '0'));
const value = 'v'.repeat(100);
let start = process.hrtime.bigint();
for (let i = 0; i < %(nset)d; i++) db.putSync(keys[i], value);
const set = %(nset)d * 1e9 / Number(process.hrtime.bigint() - start);
let get = 0;
for (let round = 0; round < %(rounds)d; round++) {
  let total = 0;
  start = process.hrtime.bigint();
  for (let i = 0; i < %(nget)d; i++) total += db.get(keys[i %% %(nset)d]).length;
  const elapsed = Number(process.hrtime.bigint() - start);
  if (total !== %(nget)d * 100) throw new Error('wrong total ' + total);
  get = Math.max(get, %(nget)d * 1e9 / elapsed);
}
console.log('set', set, 'get', get);
db.close();
"""

ISLE_FILE = """
const best = {read: Infinity, write: Infinity, copy: Infinity};
function time(name, body) {
  const start = Date.now();
  for (let i = 0; i < %(copies)d; i++) body();
  best[name] = Math.min(best[name], (Date.now() - start) / %(copies)d);
}
function read() {
  const data = File.readFile('%(src)s');
  if (data === undefined || data.length !== %(size)d) throw new Error('short read');
  return data;
}
function write(data) {
  if (File.writeFile('%(dst)s', data) !== undefined) throw new Error('write failed');
}
const data = read();
for (let round = 0; round < %(rounds)d; round++) {
  time('read', read);
  time('write', () => write(data));
  time('copy', () => write(read()));
}
print('read', best.read, 'write', best.write, 'copy', best.copy);
"""


def figures(stdout, marker):
    """The numbers after each word of the line that starts with marker."""
    for line in stdout.splitlines():
        line = line.split("]> ", 1)[-1].replace('"', "")
        words = line.split()
        if words and words[0] == marker:
            return {words[i]: float(words[i + 1]) for i in range(0, len(words) - 1, 2)}
    raise RuntimeError("no figures in output:\n" + stdout)


def build_c():
    binary = os.path.join(OUT, "lmdb_bench")
    source = os.path.join(ROOT, "bench", "lmdb_bench.c")
    if not os.path.exists(binary) or os.path.getmtime(binary) < os.path.getmtime(source):
        subprocess.run(["cc", "-O2", "-o", binary, source, "-llmdb"], check=True)
    return binary


def node_environment():
    env = dict(os.environ)
    env.pop("NODE_EXTRA_CA_CERTS", None)
    return env


def install_node_lmdb():
    """The npm lmdb package under bench/out/node, or None when it cannot be had."""
    prefix = os.path.join(OUT, "node")
    if os.path.isdir(os.path.join(prefix, "node_modules", "lmdb")):
        return prefix
    if shutil.which("node") is None or shutil.which("npm") is None:
        return None
    os.makedirs(prefix, exist_ok=True)
    # npm keeps the machine's CA settings: only Node's measured run drops them.
    result = subprocess.run(["npm", "install", "--no-audit", "--no-fund", "--prefix", prefix,
                             "lmdb"], capture_output=True, text=True, timeout=300)
    if result.returncode != 0:
        print("npm install lmdb failed; Node.js column skipped")
        print(result.stderr.strip()[-2000:])
        return None
    return prefix


def run_store(isle, scratch):
    params = {"nset": NSET, "nget": NGET, "rounds": ROUNDS}
    binary = build_c()
    prefix = install_node_lmdb()
    results = {}
    runs = 0

    def record(name, figure):
        best = results.setdefault(name, {"set": 0.0, "get": 0.0})
        for key in best:
            best[key] = max(best[key], figure[key])

    # The sides take turns, each on a fresh store, and the best run of each
    # counts: the set figures are bound by the disk's flushes, which vary.
    for _ in range(RUNS):
        runs += 1
        c_dir = os.path.join(scratch, "c%d" % runs)
        os.mkdir(c_dir)
        c = subprocess.run([binary, c_dir, str(NSET), str(NGET)], capture_output=True,
                           text=True, check=True)
        record("C", {line.split()[0]: float(line.split()[1]) for line in c.stdout.splitlines()})

        isle_dir = os.path.join(scratch, "isle%d" % runs)
        os.mkdir(isle_dir)
        script = os.path.join(scratch, "store.js")
        with open(script, "w") as f:
            f.write(ISLE_STORE % dict(params, dir=isle_dir))
        run = subprocess.run([isle, script], capture_output=True, text=True, check=True)
        record("isle", figures(run.stdout, "set"))

        if prefix is not None:
            node_dir = os.path.join(scratch, "node%d" % runs)
            os.mkdir(node_dir)
            script = os.path.join(prefix, "store.js")
            with open(script, "w") as f:
                f.write(NODE_STORE % dict(params, dir=node_dir))
            run = subprocess.run(["node", script], capture_output=True, text=True,
                                 env=node_environment(), cwd=prefix)
            if run.returncode == 0:
                record("Node.js lmdb", figures(run.stdout, "set"))
            else:
                print("Node.js run failed; column skipped\n" + run.stderr.strip()[-2000:])
                prefix = None

    print("store: %d set, then %d get (%d rounds), ops/s, best of %d runs"
          % (NSET, NGET, ROUNDS, RUNS))
    print("  %-14s %12s %12s" % ("", "set", "get"))
    for name, figure in results.items():
        print("  %-14s %12.0f %12.0f" % (name, figure["set"], figure["get"]))
    c = results["C"]
    isle_figures = results["isle"]
    print("  isle/C set ratio    %.2f (goal >= 0.9)" % (isle_figures["set"] / c["set"]))
    print("  isle/C get ratio    %.2f (goal >= 0.5)" % (isle_figures["get"] / c["get"]))
    if "Node.js lmdb" in results:
        node = results["Node.js lmdb"]
        print("  isle/Node set ratio %.2f" % (isle_figures["set"] / node["set"]))
        print("  isle/Node get ratio %.2f (goal >= 1)" % (isle_figures["get"] / node["get"]))


def run_files(isle, scratch):
    src = os.path.join(scratch, "src.bin")
    with open(src, "wb") as f:
        f.write(os.urandom(FILE_SIZE))
    dst = os.path.join(scratch, "dst.bin")
    script = os.path.join(scratch, "files.js")
    with open(script, "w") as f:
        f.write(ISLE_FILE % {"src": src, "dst": dst, "size": FILE_SIZE, "copies": COPIES,
                             "rounds": ROUNDS})
    run = subprocess.run([isle, script], capture_output=True, text=True, check=True)
    isle_ms = figures(run.stdout, "read")
    with open(src, "rb") as a, open(dst, "rb") as b:
        if a.read() != b.read():
            raise RuntimeError("the copy differs")

    # cat copies the same file onto the same destination (or reads it into
    # /dev/null), one process per copy; its start-up (cat of an empty file)
    # is measured and taken off, so both sides pay for the same reads,
    # truncations and writes.
    empty = os.path.join(scratch, "empty")
    open(empty, "wb").close()

    def cat_ms(source, target):
        best = float("inf")
        for _ in range(ROUNDS):
            start = time.perf_counter()
            for _ in range(COPIES):
                with open(target, "wb") as out:
                    subprocess.run(["cat", source], stdout=out, check=True)
            best = min(best, (time.perf_counter() - start) * 1000 / COPIES)
        return best

    start_up = cat_ms(empty, dst)
    cat = {
        "copy": cat_ms(src, dst) - start_up,
        "read": cat_ms(src, os.devnull) - start_up,
    }
    print("files: %d bytes, ms per operation (best of %d rounds of %d); cat's start-up "
          "of %.2f ms taken off" % (FILE_SIZE, ROUNDS, COPIES, start_up))
    print("  isle readFile %.2f ms; cat to /dev/null %.2f ms" % (isle_ms["read"], cat["read"]))
    print("  isle writeFile %.2f ms" % isle_ms["write"])
    print("  isle readFile + writeFile %.2f ms; cat onto the file %.2f ms"
          % (isle_ms["copy"], cat["copy"]))
    print("  isle/cat copy time ratio %.2f (goal <= 1.5)"
          % (isle_ms["copy"] / max(cat["copy"], 1e-3)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--isle", required=True)
    args = parser.parse_args()
    isle = os.path.abspath(args.isle)
    os.makedirs(OUT, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="storage-", dir=OUT)
    try:
        run_store(isle, scratch)
        run_files(isle, scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
