#!/usr/bin/env python3
"""The application host under load: wrk -t1 -c50 -d5s against the hello app
through isle's host with its access log on (written to a file), side by
side with a Node.js host of the same architecture (http server forwarding
each request over IPC to a forked child) and a plain in-process Node.js
hello server."""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def need(tool, package):
    if shutil.which(tool):
        return True
    subprocess.run(["apt-get", "install", "-y", package], env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return shutil.which(tool) is not None


def wait_ready(url_port, proc, timeout=60, path="/hello/"):
    deadline = time.time() + timeout
    request = b"GET " + path.encode() + b" HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n"
    while time.time() < deadline:
        if proc.poll() is not None:
            raise SystemExit("server ended at start-up")
        try:
            with socket.create_connection(("127.0.0.1", url_port), timeout=5) as s:
                s.sendall(request)
                if s.recv(100).startswith(b"HTTP/1.1 200"):
                    return
        except OSError:
            pass
        time.sleep(0.1)
    raise SystemExit("server did not answer in time")


UNITS = {"us": 1e-3, "ms": 1.0, "s": 1000.0}


def wrk(url, seconds=5, prefix=()):
    out = subprocess.run(list(prefix) + ["wrk", "-t1", "-c50", "-d%ds" % seconds, "--latency", url],
                         capture_output=True, text=True, timeout=seconds + 60).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    m = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
    p99 = float(m.group(1)) * UNITS[m.group(2)]
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: .*", out)
    return rps, p99, (errors.group(0) if errors else ""), out


def run_server(cmd, cwd, port):
    proc = subprocess.Popen(cmd, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            stdin=subprocess.DEVNULL, start_new_session=True)
    wait_ready(port, proc)
    return proc


def stop(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--isle", required=True)
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    if not need("wrk", "wrk"):
        print("wrk is not available; skipping")
        return 0
    node = shutil.which("node")
    os.environ.pop("NODE_EXTRA_CA_CERTS", None)   # not for these servers

    work = tempfile.mkdtemp(prefix="isle-bench-host-")
    try:
        os.makedirs(os.path.join(work, "apps"))
        shutil.copytree(os.path.join(ROOT, "apps", "hello"), os.path.join(work, "apps", "hello"))
        with open(os.path.join(work, "config.json"), "w") as f:
            json.dump({"address": "127.0.0.1", "maxConnections": 1000, "accessLog": "access.log"}, f)
        with open(os.path.join(work, "config-nolog.json"), "w") as f:
            json.dump({"address": "127.0.0.1", "maxConnections": 1000, "dataDirectory": "data-nolog"}, f)
        core = os.path.join(ROOT, "core", "core.js")
        isle = os.path.abspath(args.isle)
        # Unpinned, and with each server's whole process tree on one CPU
        # (wrk on another), both sides alike: the pinned figures show the
        # cost of the round trips between processes without the scheduler
        # spreading them over idle cores.
        cpus = sorted(os.sched_getaffinity(0))
        pin = [] if len(cpus) < 2 else ["taskset", "-c", str(cpus[-1])]
        wrk_pin = [] if len(cpus) < 2 else ["taskset", "-c", str(cpus[-2])]
        servers = []
        for mode, prefix in (("", []), (" pinned", pin)):
            if mode and not prefix:
                continue
            p1, p2 = free_port(), free_port()
            servers.append(("isle host" + mode, prefix + [isle, core, "--", "--config", "config.json",
                                                          "--port", str(p1)], p1, mode))
            servers.append(("isle no log" + mode, prefix + [isle, core, "--", "--config", "config-nolog.json",
                                                            "--port", str(p2)], p2, mode))
            if node:
                p3, p4 = free_port(), free_port()
                servers.append(("node IPC host" + mode, prefix + [node, os.path.join(ROOT, "bench", "node_host", "host.js"),
                                str(p3), os.path.join(work, "apps", "hello", "app.js")], p3, mode))
                servers.append(("node plain" + mode, prefix + [node, os.path.join(ROOT, "bench", "node_host", "plain.js"),
                                str(p4)], p4, mode))
        if not node:
            print("node is not installed: only the isle host is measured")
        # All servers run at once; rounds alternate between them so that a
        # busy moment of the machine does not fall on one side only.
        procs = []
        try:
            for name, cmd, port, _ in servers:
                procs.append(run_server(cmd, work, port))
            for name, cmd, port, mode in servers:
                wrk("http://127.0.0.1:%d/hello/" % port, 1, wrk_pin if mode else [])  # warm-up
            runs = {name: [] for name, _, _, _ in servers}
            for _ in range(args.rounds):
                for name, cmd, port, mode in servers:
                    rps, p99, errors, _ = wrk("http://127.0.0.1:%d/hello/" % port, args.seconds,
                                              wrk_pin if mode else [])
                    runs[name].append((rps, p99))
                    if errors:
                        print("%s: %s" % (name, errors))
        finally:
            for proc in procs:
                stop(proc)
        with open(os.path.join(work, "access.log"), "rb") as f:
            lines = f.read().count(b"\n")
        print("isle host access log: %d lines written to a file" % lines)
        results = {}
        for name, measured in runs.items():
            rates = sorted(r for r, _ in measured)
            p99s = sorted(p for _, p in measured)
            rps = rates[len(measured) // 2]
            p99 = p99s[len(measured) // 2]
            results[name] = (rps, p99)
            print("%-20s %8.0f requests/s (%6.0f-%6.0f)   p99 %6.2f ms (%5.2f-%5.2f)   median of %d runs of wrk -t1 -c50 -d%ds"
                  % (name, rps, rates[0], rates[-1], p99, p99s[0], p99s[-1], len(measured), args.seconds))
        for mode in ("", " pinned"):
            if "isle host" + mode not in results:
                continue
            mine = results["isle host" + mode]
            for other in ("isle no log", "node IPC host", "node plain"):
                if other + mode in results:
                    o = results[other + mode]
                    print("isle host%s / %-13s requests/s x%.2f   p99 x%.2f (lower is better)"
                          % (mode, other, mine[0] / o[0], mine[1] / o[1]))
            if "node IPC host" + mode in results:
                o = results["node IPC host" + mode]
                met = mine[0] >= 1.5 * o[0] and mine[1] < o[1]
                print("goal%s (>= 1.5x the node IPC host's requests/s, lower p99): %s"
                      % (mode, "met" if met else "not met"))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
