#!/usr/bin/env python3
"""Socket benchmark: loopback echo throughput over one connection with
64 KiB writes (isle against Node.js's net, and iperf3 as the loopback
limit), and peak memory of one process holding 1,000 idle connections.

MB are 10^6 bytes. Echo throughput counts the bytes that came back to the
client per second; every such byte crossed the loopback twice."""
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "bench", "out", "socket")
SECONDS = 3
WINDOW = 1 << 20
CHUNK = 1 << 16
IDLE = 1000

ISLE_ECHO_SERVER = r"""
const server = new Socket();
server.bind('127.0.0.1', %(port)d).then(() => {
  server.listen(16, () => server.accept().then((peer) => {
    peer.read((data) => {
      if (data === undefined) { server.close(); return; }
      peer.write(data);
    });
  }));
  print('listening');
});
"""

ISLE_ECHO_CLIENT = r"""
const chunk = 'x'.repeat(%(chunk)d);
const socket = new Socket();
let sent = 0, received = 0, start = 0, done = false;
function pump() {
  while (!done && sent - received < %(window)d) {
    sent += chunk.length;
    socket.write(chunk);
  }
}
socket.connect('127.0.0.1', %(port)d).then(() => {
  socket.read((data) => {
    if (data === undefined || done) return;
    if (start === 0) { start = Date.now(); received = 0; sent -= 0; }
    received += data.length;
    const elapsed = Date.now() - start;
    if (elapsed >= %(ms)d) {
      done = true;
      print('mbps', received / elapsed / 1000);
      socket.close();
      return;
    }
    pump();
  });
  pump();
});
"""

NODE_ECHO_SERVER = r"""
const net = require('net');
const server = net.createServer((peer) => {
  peer.on('data', (data) => peer.write(data));
  peer.on('close', () => server.close());
  peer.on('error', () => {});
});
server.listen(%(port)d, '127.0.0.1', () => console.log('listening'));
"""

NODE_ECHO_CLIENT = r"""
const net = require('net');
const chunk = Buffer.alloc(%(chunk)d, 'x');
let sent = 0, received = 0, start = 0, done = false;
const socket = net.connect(%(port)d, '127.0.0.1', pump);
function pump() {
  while (!done && sent - received < %(window)d) {
    sent += chunk.length;
    socket.write(chunk);
  }
}
socket.on('data', (data) => {
  if (done) return;
  if (start === 0) { start = Date.now(); received = 0; }
  received += data.length;
  const elapsed = Date.now() - start;
  if (elapsed >= %(ms)d) {
    done = true;
    console.log('mbps', received / elapsed / 1000);
    socket.end();
    socket.destroy();
    return;
  }
  pump();
});
socket.on('error', () => {});
"""

ISLE_IDLE_SERVER = r"""
const server = new Socket();
const peers = [];
const baseline = statistics.maxrss;
server.bind('127.0.0.1', %(port)d).then(() => {
  server.listen(1024, () => server.accept().then((peer) => {
    peers.push(peer);
    peer.read((data) => {
      if (data === undefined) { if (--open === 0) server.close(); }
    });
    if (peers.length === %(count)d) print('held', baseline, statistics.maxrss);
  }));
  print('listening');
});
let open = %(count)d;
"""

NODE_IDLE_SERVER = r"""
const net = require('net');
const peers = [];
const baseline = process.resourceUsage().maxRSS;
let open = %(count)d;
const server = net.createServer((peer) => {
  peers.push(peer);
  peer.on('data', () => {});
  peer.on('error', () => {});
  peer.on('close', () => { if (--open === 0) server.close(); });
  if (peers.length === %(count)d) console.log('held', baseline, process.resourceUsage().maxRSS);
});
server.listen(%(port)d, '127.0.0.1', () => console.log('listening'));
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def node_env():
    env = dict(os.environ)
    env.pop("NODE_EXTRA_CA_CERTS", None)
    return env


def write(name, text):
    path = os.path.join(OUT, name)
    with open(path, "w") as f:
        f.write(text)
    return path


def start_server(command, env=None):
    proc = subprocess.Popen(command, cwd=OUT, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    for line in proc.stdout:
        if b"listening" in line:
            return proc
    proc.kill()
    raise RuntimeError("server did not start: %s" % command)


def field(output, name):
    for line in output.decode().splitlines():
        parts = line.replace('"', " ").split()
        if name in parts:
            return [float(p) for p in parts[parts.index(name) + 1:]]
    raise RuntimeError("no %r in %r" % (name, output))


def echo_run(runner, server_source, client_source, env=None):
    port = free_port()
    values = {"port": port, "chunk": CHUNK, "window": WINDOW, "ms": SECONDS * 1000}
    server_path = write("echo_server.js", server_source % values)
    client_path = write("echo_client.js", client_source % values)
    server = start_server(runner + [server_path], env)
    try:
        client = subprocess.run(runner + [client_path], cwd=OUT, capture_output=True,
                                timeout=SECONDS + 60, env=env)
        server.wait(timeout=30)
        return field(client.stdout, "mbps")[0]
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()


def iperf_run():
    if shutil.which("iperf3") is None:
        subprocess.run(["apt-get", "install", "-y", "iperf3"],
                       env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if shutil.which("iperf3") is None:
        return None
    port = free_port()
    server = subprocess.Popen(["iperf3", "-s", "-1", "-p", str(port)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        # The probe above used up the one-off server's test; start again.
        server.wait(timeout=10)
    except subprocess.TimeoutExpired:
        pass
    if server.poll() is None:
        server.kill()
        server.wait()
    port = free_port()
    server = subprocess.Popen(["iperf3", "-s", "-1", "-p", str(port)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.5)
        result = subprocess.run(["iperf3", "-c", "127.0.0.1", "-p", str(port),
                                 "-t", str(SECONDS), "-J"],
                                capture_output=True, timeout=SECONDS + 30)
        report = json.loads(result.stdout)
        return report["end"]["sum_received"]["bits_per_second"] / 8 / 1e6
    finally:
        if server.poll() is None:
            server.kill()
        server.wait()


def idle_run(runner, source, env=None):
    port = free_port()
    path = write("idle_server.js", source % {"port": port, "count": IDLE})
    server = subprocess.Popen(runner + [path], cwd=OUT, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    clients = []
    try:
        for line in server.stdout:
            if b"listening" in line:
                break
        clients = [socket.create_connection(("127.0.0.1", port), timeout=10)
                   for _ in range(IDLE)]
        for line in server.stdout:
            if b"held" in line:
                baseline, peak = field(line, "held")
                break
        else:
            raise RuntimeError("server never held %d connections" % IDLE)
        return baseline, peak
    finally:
        for c in clients:
            c.close()
        try:
            server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--isle", required=True)
    args = parser.parse_args()
    os.makedirs(OUT, exist_ok=True)
    isle = [os.path.abspath(args.isle)]
    node = ["node"]

    # Alternate the two a few times and keep each one's best run.
    isle_runs, node_runs = [], []
    # Five rounds: the ratio sits near its goal, and three could not tell
    # the machine's noise from a difference.
    for _ in range(5):
        isle_runs.append(echo_run(isle, ISLE_ECHO_SERVER, ISLE_ECHO_CLIENT))
        node_runs.append(echo_run(node, NODE_ECHO_SERVER, NODE_ECHO_CLIENT, node_env()))
    isle_mbps, node_mbps = max(isle_runs), max(node_runs)
    print("echo, one connection, 64 KiB writes, %d s per run (best of %d)" % (SECONDS, len(isle_runs)))
    print("  isle     %8.0f MB/s   (runs: %s)" % (isle_mbps, ", ".join("%.0f" % r for r in isle_runs)))
    print("  node     %8.0f MB/s   (runs: %s)" % (node_mbps, ", ".join("%.0f" % r for r in node_runs)))
    rounds = [i / n for i, n in zip(isle_runs, node_runs)]
    print("  ratio isle/node   %.2fx (goal >= 1.2x; round by round %.2f-%.2fx)"
          % (isle_mbps / node_mbps, min(rounds), max(rounds)))
    iperf = iperf_run()
    if iperf is None:
        print("  iperf3 not installed: no loopback limit measured")
    else:
        print("  iperf3   %8.0f MB/s   (one direction, loopback limit)" % iperf)
        print("  ratio isle/iperf3 %.2fx (goal >= 0.4x)" % (isle_mbps / iperf))

    isle_base, isle_peak = idle_run(isle, ISLE_IDLE_SERVER)
    node_base, node_peak = idle_run(node, NODE_IDLE_SERVER, node_env())
    print("%d idle connections held by one process: peak memory (maxrss)" % IDLE)
    print("  isle     %8.1f MB   (%.1f MB before the connections, %.1f KB per connection)" % (
        isle_peak / 1024, isle_base / 1024, (isle_peak - isle_base) / IDLE))
    print("  node     %8.1f MB   (%.1f MB before the connections, %.1f KB per connection)" % (
        node_peak / 1024, node_base / 1024, (node_peak - node_base) / IDLE))
    print("  ratio isle/node   %.2fx" % (isle_peak / node_peak))
    return 0


if __name__ == "__main__":
    sys.exit(main())
