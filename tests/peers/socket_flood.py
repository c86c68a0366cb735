#!/usr/bin/env python3
"""A listening script socket under a flood of connections that it accepts
slowly: some clients reset at once, some leave before reading the echo,
some wait for it. Nothing crashes, every echo is right, and once the
clients are gone and the collector ran the socket counts are back where
they started."""
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import peertest  # noqa: E402
from peertest import Failure, fail  # noqa: E402

SERVER = r"""
const port = %(port)d;
const tick = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const start = statistics;
let server = new Socket();
let accepted = 0;
let failedWrites = 0;
let finishing = null;

function serve(socket) {
  ++accepted;
  socket.read((data) => {
    if (data === undefined) return;
    if (data.indexOf('done') >= 0) { finishing = socket; return; }
    socket.write(data).catch(() => ++failedWrites);
  });
}

server.bind('127.0.0.1', port).then(() => {
  // Accepting is slow: each notification is answered a little later.
  server.listen(1024, () => setTimeout(() => server.accept().then(serve, () => {}), 1));
  print('listening');
  waitForDone();
});

async function waitForDone() {
  while (!finishing) await tick(5);
  await finishing.close();
  await server.close();
  finishing = null;
  server = null;
  // The clients are gone: every accepted socket has seen its end.
  for (let i = 0; i < 2000 && statistics.openSockets !== start.openSockets; ++i) await tick(5);
  await tick(5);
  gc();
  for (let i = 0; i < 2000 && statistics.sockets !== start.sockets; ++i) { await tick(5); gc(); }
  const now = statistics;
  print('accepted', accepted > 0);
  print('back to start', now.sockets - start.sockets, now.openSockets - start.openSockets);
}
"""

CLIENTS = 300


def connect(port, deadline):
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=10)
        except OSError:
            if time.time() > deadline:
                raise
            time.sleep(0.05)


def main(args):
    scratch = tempfile.mkdtemp(prefix="isle-flood-")
    port = peertest.free_port()
    proc = None
    try:
        with open(os.path.join(scratch, "server.js"), "w") as f:
            f.write(SERVER % {"port": port})
        proc = subprocess.Popen([args.isle, "--expose-gc", "server.js"],
                                cwd=scratch, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        for line in proc.stdout:
            if b'"listening"' in line:
                break
        else:
            raise Failure("server did not start")
        deadline = time.time() + 60

        # All connections at once; the kernel queues them while the script
        # accepts them one by one.
        clients = [connect(port, deadline) for _ in range(CLIENTS)]
        waiting = []
        for i, client in enumerate(clients):
            kind = i % 3
            if kind == 0:
                # Reset at once.
                client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                client.close()
            elif kind == 1:
                # Send, then leave before the echo: the echo write may fail.
                client.sendall(b"x" * 100000)
                client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                client.close()
            else:
                message = ("ping %d\n" % i).encode()
                client.sendall(message)
                waiting.append((client, message))

        for client, message in waiting:
            got = b""
            while len(got) < len(message):
                chunk = client.recv(4096)
                if not chunk:
                    break
                got += chunk
            if got != message:
                fail("echo %r for %r" % (got, message))
            client.close()

        control = connect(port, deadline)
        control.sendall(b"done")
        try:
            out, err = proc.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            fail("server did not end")
        control.close()
        text = out.decode("utf-8", "replace")
        for wanted in ('"accepted" true', '"back to start" 0 0'):
            if wanted not in text:
                fail("server output lacks %s: %r" % (wanted, text))
        if err:
            fail("server stderr: " + err.decode("utf-8", "replace"))
        if proc.returncode != 0:
            fail("server status %d" % proc.returncode)
    finally:
        if proc and proc.poll() is None:
            proc.kill()
            proc.wait()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    peertest.run(main)
