#!/usr/bin/env python3
"""The application host under load: wrk -t1 -c50 -d5s against the hello app
through isle's host, side by side with a Node.js host of the same
architecture (http server forwarding each request over IPC to a forked
child) and a plain in-process Node.js hello server."""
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


def wrk(url, seconds=5):
    out = subprocess.run(["wrk", "-t1", "-c50", "-d%ds" % seconds, "--latency", url],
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
    parser.add_argument("--rounds", type=int, default=3)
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
        ports = {"isle": free_port(), "node": free_port(), "plain": free_port()}
        with open(os.path.join(work, "config.json"), "w") as f:
            json.dump({"port": ports["isle"], "address": "127.0.0.1", "maxConnections": 1000}, f)
        servers = [
            ("isle host", [os.path.abspath(args.isle), os.path.join(ROOT, "core", "core.js")], ports["isle"]),
        ]
        if node:
            servers.append(("node IPC host", [node, os.path.join(ROOT, "bench", "node_host", "host.js"),
                                              str(ports["node"]), os.path.join(work, "apps", "hello", "app.js")],
                            ports["node"]))
            servers.append(("node plain", [node, os.path.join(ROOT, "bench", "node_host", "plain.js"),
                                           str(ports["plain"])], ports["plain"]))
        else:
            print("node is not installed: only the isle host is measured")
        # All servers run at once; rounds alternate between them so that a
        # busy moment of the machine does not fall on one side only.
        procs = []
        try:
            for name, cmd, port in servers:
                procs.append(run_server(cmd, work, port))
            for name, cmd, port in servers:
                wrk("http://127.0.0.1:%d/hello/" % port, 1)  # warm-up
            runs = {name: [] for name, _, _ in servers}
            for _ in range(args.rounds):
                for name, cmd, port in servers:
                    rps, p99, errors, _ = wrk("http://127.0.0.1:%d/hello/" % port, args.seconds)
                    runs[name].append((rps, p99))
                    if errors:
                        print("%s: %s" % (name, errors))
        finally:
            for proc in procs:
                stop(proc)
        results = {}
        for name, measured in runs.items():
            rps = sorted(r for r, _ in measured)[len(measured) // 2]
            p99 = sorted(p for _, p in measured)[len(measured) // 2]
            results[name] = (rps, p99)
            print("%-14s %10.0f requests/s   p99 %8.2f ms   (median of %d runs of wrk -t1 -c50 -d%ds)"
                  % (name, rps, p99, len(measured), args.seconds))
        isle = results["isle host"]
        for other in ("node IPC host", "node plain"):
            if other in results:
                o = results[other]
                print("isle host / %-13s requests/s x%.2f   p99 x%.2f (lower is better)"
                      % (other, isle[0] / o[0], isle[1] / o[1]))
        if "node IPC host" in results:
            o = results["node IPC host"]
            met = isle[0] >= 1.5 * o[0] and isle[1] < o[1]
            print("goal (>= 1.5x the node IPC host's requests/s, lower p99): %s" % ("met" if met else "not met"))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
