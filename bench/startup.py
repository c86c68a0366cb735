#!/usr/bin/env python3
"""Start-up: isle on an empty script, `node -e 0`, and a minimal V8 embedder
built against the same library, interleaved in one run. Prints medians of
wall time and peak memory, and the ratios."""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "bench", "out")
LIB = os.path.join(ROOT, "deps", "root", "usr", "lib", "x86_64-linux-gnu")
INCLUDE = os.path.join(ROOT, "deps", "root", "usr", "include", "node")


def build_embedder():
    os.makedirs(OUT, exist_ok=True)
    exe = os.path.join(OUT, "minimal_embedder")
    src = os.path.join(ROOT, "bench", "minimal_embedder.cpp")
    if not os.path.exists(exe) or os.path.getmtime(exe) < os.path.getmtime(src):
        subprocess.run(["g++", "-O2", "-std=c++17", "-fno-rtti", "-isystem", INCLUDE, src,
                        os.path.join(LIB, "libnode.so.108"), "-Wl,-rpath," + LIB, "-o", exe],
                       check=True)
    return exe


def measure(command, cwd, env):
    start = time.perf_counter()
    proc = subprocess.Popen(command, cwd=cwd, env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    if status != 0:
        raise SystemExit("%s failed with status %d" % (command, status))
    return elapsed * 1000, usage.ru_maxrss / 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--isle", required=True)
    parser.add_argument("--runs", type=int, default=40)
    args = parser.parse_args()
    embedder = build_embedder()
    node_env = dict(os.environ)
    node_env.pop("NODE_EXTRA_CA_CERTS", None)
    with tempfile.TemporaryDirectory() as scratch:
        open(os.path.join(scratch, "empty.js"), "w").close()
        subjects = {
            "isle": ([os.path.abspath(args.isle), "empty.js"], os.environ),
            "embedder": ([embedder], os.environ),
            "node": (["node", "-e", "0"], node_env),
        }
        results = {name: [] for name in subjects}
        for name, (command, env) in subjects.items():
            measure(command, scratch, env)  # warm the page cache
        for _ in range(args.runs):
            for name, (command, env) in subjects.items():
                results[name].append(measure(command, scratch, env))
    med = {name: (statistics.median(t for t, _ in r), statistics.median(m for _, m in r))
           for name, r in results.items()}
    for name, (ms, mib) in med.items():
        print("%-9s start-up %7.1f ms   peak memory %6.1f MiB" % (name, ms, mib))
    print("isle / embedder time   %.2fx (goal <= 1.10x)" % (med["isle"][0] / med["embedder"][0]))
    print("isle / node time       %.2fx" % (med["isle"][0] / med["node"][0]))
    print("isle / node memory     %.2fx (goal < 0.80x)" % (med["isle"][1] / med["node"][1]))


if __name__ == "__main__":
    sys.exit(main())
