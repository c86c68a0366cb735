#!/usr/bin/env python3
"""HttpServer side by side with a Node.js 20 `http` server of the same
shape, in one run: hello requests (wrk, keep-alive), a 1 MiB static file
(HttpServer.file, sent with sendfile, against fs.createReadStream piped
into the answer), and the memory of 10,000 idle keep-alive connections
(the server's resident memory before and after they are opened, each after
one request). Rounds alternate between the servers; the median of each is
printed with the ratio."""
import argparse
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from host import free_port, need  # noqa: E402

ISLE = r"""
const body = 'Hello, world!\n';
const file = %(file)s;
const server = new HttpServer({
  onRequest(request) {
    if (request.target === '/file') return HttpServer.file(file, request);
    return {headers: {'Content-Type': 'text/plain; charset=utf-8'}, body};
  },
  keepAliveTimeout: 600000, maxConnections: 100000, compress: false
});
server.listen('127.0.0.1', %(port)d).then(() => print('listening'));
"""

NODE = r"""
'use strict';
const fs = require('fs');
const http = require('http');
const body = Buffer.from('Hello, world!\n');
const file = %(file)s;
const server = http.createServer((req, res) => {
  if (req.url === '/file') {
    fs.stat(file, (error, stat) => {
      if (error) { res.statusCode = 404; return res.end(); }
      res.writeHead(200, {'Content-Type': 'application/octet-stream', 'Content-Length': stat.size});
      fs.createReadStream(file).pipe(res);
    });
    return;
  }
  res.writeHead(200, {'Content-Type': 'text/plain; charset=utf-8', 'Content-Length': body.length});
  res.end(body);
});
server.keepAliveTimeout = 600000;
server.headersTimeout = 0;
server.requestTimeout = 0;
server.maxConnections = 100000;
server.listen(%(port)d, '127.0.0.1', () => console.log('listening'));
"""

UNITS = {"us": 1e-3, "ms": 1.0, "s": 1000.0}


def start(cmd, cwd):
    proc = subprocess.Popen(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL, start_new_session=True)
    line = proc.stdout.readline()
    if b"listening" not in line:
        raise SystemExit("server did not start: %r" % line)
    return proc


def stop(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()


def rss(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def wrk(url, seconds, threads, connections):
    out = subprocess.run(["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % seconds, "--latency", url],
                         capture_output=True, text=True, timeout=seconds + 60).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    m = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
    p99 = float(m.group(1)) * UNITS[m.group(2)]
    if re.search(r"Non-2xx or 3xx responses|Socket errors", out):
        print("  wrk reported errors for %s:\n%s" % (url, out))
    return rps, p99


def idle_memory(port, pid, count):
    """Resident bytes per idle keep-alive connection, each after one
    request."""
    before = rss(pid)
    sockets = []
    request = b"GET / HTTP/1.1\r\nHost: a\r\n\r\n"
    try:
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(request)
            sockets.append(s)
        for s in sockets:
            data = b""
            while b"Hello, world!" not in data:
                chunk = s.recv(4096)
                if not chunk:
                    raise SystemExit("a connection closed")
                data += chunk
        time.sleep(1)
        after = rss(pid)
    finally:
        for s in sockets:
            s.close()
    return (after - before) / count, before, after


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--isle", required=True)
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--idle", type=int, default=10000)
    args = parser.parse_args()
    node = shutil.which("node")
    if not need("wrk", "wrk") or node is None:
        print("wrk or node is not available; skipping")
        return 0
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    work = tempfile.mkdtemp(prefix="isle-bench-http-")
    try:
        path = os.path.join(work, "file.bin")
        with open(path, "wb") as f:
            f.write(os.urandom(1 << 20))
        isle_port, node_port = free_port(), free_port()
        with open(os.path.join(work, "isle.js"), "w") as f:
            f.write(ISLE % {"file": repr(path), "port": isle_port})
        with open(os.path.join(work, "node.js"), "w") as f:
            f.write(NODE % {"file": repr(path), "port": node_port})
        servers = [("isle HttpServer", [os.path.abspath(args.isle), "--quiet", "isle.js"], isle_port),
                   ("node http", [node, "node.js"], node_port)]
        procs = {name: start(cmd, work) for name, cmd, _ in servers}
        results = {}
        try:
            for name, _, port in servers:  # warm-up
                wrk("http://127.0.0.1:%d/" % port, 1, 2, 64)
                wrk("http://127.0.0.1:%d/file" % port, 1, 1, 8)
            hello = {name: [] for name, _, _ in servers}
            files = {name: [] for name, _, _ in servers}
            for _ in range(args.rounds):
                for name, _, port in servers:
                    hello[name].append(wrk("http://127.0.0.1:%d/" % port, args.seconds, 2, 64))
                    files[name].append(wrk("http://127.0.0.1:%d/file" % port, args.seconds, 1, 8))
            for name, _, port in servers:
                rps = median([r for r, _ in hello[name]])
                p99 = median([p for _, p in hello[name]])
                file_rps = median([r for r, _ in files[name]])
                per, before, after = idle_memory(port, procs[name].pid, args.idle)
                results[name] = (rps, p99, file_rps, per)
                print("%-16s hello %8.0f requests/s  p99 %6.2f ms   1 MiB file %6.0f requests/s (%5.0f MiB/s)   "
                      "%d idle connections: %.0f bytes each (RSS %.1f -> %.1f MiB)"
                      % (name, rps, p99, file_rps, file_rps, args.idle, per, before / 2**20, after / 2**20))
        finally:
            for proc in procs.values():
                stop(proc)
        mine, other = results["isle HttpServer"], results["node http"]
        print("isle / node: hello requests/s x%.2f, p99 x%.2f (lower is better), 1 MiB file x%.2f, "
              "memory per idle connection x%.2f (lower is better)"
              % (mine[0] / other[0], mine[1] / other[1], mine[2] / other[2], mine[3] / other[3]))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
