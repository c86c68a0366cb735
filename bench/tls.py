#!/usr/bin/env python3
"""TLS on loopback, isle beside Node.js's tls (and openssl s_time against
openssl s_server for handshakes), in one run:

- bulk echo: a client sends TOTAL bytes (at most WINDOW unanswered) through a
  TLS echo server and reads them back; MB/s of payload, best of RUNS;
- full handshakes per second: one client connecting, finishing a full
  handshake (RSA 2048 server key, the client verifying it) and closing, in a
  loop for SECONDS.

Each side runs its own server and client as two processes. Keys and
certificates are made with the openssl command under bench/out/."""
import argparse
import json
import os
import re
import subprocess
import socket
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "bench", "out", "tls")

ISLE_SERVER = r"""
const context = new TlsContext();
context.setCertificate($cert);
context.setPrivateKey($key);
const listener = new Socket();
listener.bind('127.0.0.1', $port).then(() => {
  listener.listen(128, async () => {
    const socket = await listener.accept();
    socket.onError(() => {});
    socket.read(data => {
      if (data === undefined) socket.close();
      else socket.write(data);
    });
    socket.startTls(context).catch(() => socket.close());
  });
  print('listening');
});
"""

ISLE_CLIENT = r"""
const context = new TlsContext();
context.addTrustedCertificate($ca);
async function echo(total, window) {
  const socket = new Socket();
  await socket.connect('localhost', $port);
  const chunk = 'x'.repeat(65536);
  let sent = 0, received = 0, done;
  const finished = new Promise(resolve => done = resolve);
  const pump = () => {
    while (sent < total && sent - received < window) {
      socket.write(chunk);
      sent += chunk.length;
    }
  };
  socket.read(data => {
    if (data === undefined) return;
    received += data.length;
    if (received >= total) done(); else pump();
  });
  await socket.startTls(context);
  const start = Date.now();
  pump();
  await finished;
  const ms = Date.now() - start;
  await socket.close();
  return total / 1e6 / (ms / 1000);
}
async function handshakes(seconds) {
  const end = Date.now() + seconds * 1000;
  const start = Date.now();
  let count = 0;
  while (Date.now() < end) {
    const socket = new Socket();
    await socket.connect('127.0.0.1', $port);
    socket.read(() => {});
    await socket.startTls(context);
    await socket.close();
    ++count;
  }
  return count / ((Date.now() - start) / 1000);
}
async function main() {
  const result = $mode === 'echo' ? await echo($total, $window)
                                  : await handshakes($seconds);
  print('result', result);
}
main().catch(e => print('failed', e));
"""

NODE_SERVER = r"""
const tls = require('tls');
const server = tls.createServer({cert: $cert, key: $key}, socket => {
  socket.on('error', () => {});
  socket.pipe(socket);
});
server.listen($port, '127.0.0.1', () => console.log('listening'));
"""

NODE_CLIENT = r"""
const tls = require('tls');
const options = {host: '127.0.0.1', port: $port, servername: 'localhost', ca: $ca};
function connect() {
  return new Promise((resolve, reject) => {
    const socket = tls.connect(options, () => resolve(socket));
    socket.on('error', reject);
  });
}
async function echo(total, window) {
  const socket = await connect();
  const chunk = Buffer.alloc(65536, 'x');
  let sent = 0, received = 0, done;
  const finished = new Promise(resolve => done = resolve);
  const pump = () => {
    while (sent < total && sent - received < window) {
      socket.write(chunk);
      sent += chunk.length;
    }
  };
  socket.on('data', data => {
    received += data.length;
    if (received >= total) done(); else pump();
  });
  const start = Date.now();
  pump();
  await finished;
  const ms = Date.now() - start;
  socket.destroy();
  return total / 1e6 / (ms / 1000);
}
async function handshakes(seconds) {
  const end = Date.now() + seconds * 1000;
  const start = Date.now();
  let count = 0;
  while (Date.now() < end) {
    const socket = await connect();
    socket.destroy();
    ++count;
  }
  return count / ((Date.now() - start) / 1000);
}
async function main() {
  const result = $mode === 'echo' ? await echo($total, $window)
                                  : await handshakes($seconds);
  console.log('result', result);
}
main();
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def openssl(*args):
    subprocess.run(["openssl"] + list(args), cwd=OUT, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def make_certificates():
    os.makedirs(OUT, exist_ok=True)
    if os.path.exists(os.path.join(OUT, "server.pem")):
        return
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out",
            "ca.pem", "-days", "30", "-subj", "/CN=isle bench CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    with open(os.path.join(OUT, "server.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out",
            "server.csr", "-subj", "/CN=localhost")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "30", "-extfile", "server.ext")


def text(name):
    with open(os.path.join(OUT, name)) as f:
        return f.read()


def fill(template, **values):
    # Longer names first, so $port does not eat the start of $port2.
    for key in sorted(values, key=len, reverse=True):
        template = template.replace("$" + key, json.dumps(values[key]))
    return template


def write(name, content):
    path = os.path.join(OUT, name)
    with open(path, "w") as f:
        f.write(content)
    return path


def start_server(command, env, ready):
    process = subprocess.Popen(command, cwd=OUT, env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    seen = b""
    while ready not in seen:
        line = process.stdout.readline()
        if not line:
            raise SystemExit("%s did not start" % command)
        seen += line
    return process


def stop(process):
    process.kill()
    process.communicate()


def run_client(command, env):
    r = subprocess.run(command, cwd=OUT, env=env, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=300)
    m = re.search(rb'result"? ([0-9.e+]+)', r.stdout)
    if not m:
        raise SystemExit("%s failed:\n%s%s" % (command, r.stdout.decode(), r.stderr.decode()))
    return float(m.group(1))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--isle", required=True)
    parser.add_argument("--total-mb", type=int, default=512)
    parser.add_argument("--window-kb", type=int, default=1024)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--seconds", type=int, default=5)
    args = parser.parse_args()
    isle = os.path.abspath(args.isle)
    make_certificates()
    node_env = dict(os.environ)
    node_env.pop("NODE_EXTRA_CA_CERTS", None)
    cert, key, ca = text("server.pem"), text("server.key"), text("ca.pem")

    def sides(mode):
        subjects = {}
        for name, server, client, command, env in (
                ("isle", ISLE_SERVER, ISLE_CLIENT, isle, os.environ),
                ("node", NODE_SERVER, NODE_CLIENT, "node", node_env)):
            values = dict(cert=cert, key=key, ca=ca, port=free_port(), mode=mode,
                          total=args.total_mb << 20, window=args.window_kb << 10,
                          seconds=args.seconds)
            subjects[name] = (
                [command, write("%s_server_%s.js" % (name, mode), fill(server, **values))],
                [command, write("%s_client_%s.js" % (name, mode), fill(client, **values))], env)
        return subjects

    # Both servers run side by side and the clients take turns, so a load
    # that comes and goes on the machine falls on both alike.
    results = {}
    rounds = {}
    for mode, runs in (("echo", args.runs), ("handshake", 2)):
        subjects = sides(mode)
        servers = []
        try:
            for name, (server_cmd, _, env) in subjects.items():
                servers.append(start_server(server_cmd, env, b"listening"))
            for _ in range(runs):
                for name, (_, client_cmd, env) in subjects.items():
                    figure = run_client(client_cmd, env)
                    results[(mode, name)] = max(results.get((mode, name), 0), figure)
                    rounds.setdefault((mode, name), []).append(figure)
        finally:
            for server in servers:
                stop(server)

    port = free_port()
    server = start_server(["openssl", "s_server", "-accept", "127.0.0.1:%d" % port, "-cert",
                           "server.pem", "-key", "server.key", "-www"],
                          os.environ, b"ACCEPT")
    try:
        start = time.monotonic()
        r = subprocess.run(["openssl", "s_time", "-connect", "127.0.0.1:%d" % port, "-new",
                            "-time", str(args.seconds)], cwd=OUT, capture_output=True,
                           timeout=120)
        elapsed = time.monotonic() - start
    finally:
        stop(server)
    m = re.search(rb"(\d+) connections in [0-9.]+s", r.stdout)
    if not m:
        raise SystemExit("s_time failed:\n" + r.stdout.decode() + r.stderr.decode())
    results[("handshake", "openssl")] = int(m.group(1)) / elapsed

    echo_i, echo_n = results[("echo", "isle")], results[("echo", "node")]
    hs_i, hs_n = results[("handshake", "isle")], results[("handshake", "node")]
    hs_o = results[("handshake", "openssl")]
    def spread(mode, name):
        figures = rounds[(mode, name)]
        return "(rounds %.0f-%.0f)" % (min(figures), max(figures))

    def ratios(mode):
        pairs = zip(rounds[(mode, "isle")], rounds[(mode, "node")])
        values = [i / n for i, n in pairs]
        return "round by round %.2f-%.2fx" % (min(values), max(values))

    print("bulk echo (%d MB, window %d KB, best of %d alternating rounds)"
          % (args.total_mb, args.window_kb, args.runs))
    print("  isle     %8.1f MB/s %s" % (echo_i, spread("echo", "isle")))
    print("  node     %8.1f MB/s %s" % (echo_n, spread("echo", "node")))
    print("  isle / node        %.2fx (goal >= 1.20x; %s)" % (echo_i / echo_n, ratios("echo")))
    print("full handshakes (%d s each, best of 2)" % args.seconds)
    print("  isle     %8.1f /s %s" % (hs_i, spread("handshake", "isle")))
    print("  node     %8.1f /s %s" % (hs_n, spread("handshake", "node")))
    print("  s_time   %8.1f /s" % hs_o)
    print("  isle / node        %.2fx (goal >= 1.00x)" % (hs_i / hs_n))
    print("  isle / s_time      %.2fx (goal >= 0.90x)" % (hs_i / hs_o))


if __name__ == "__main__":
    sys.exit(main())
