#!/usr/bin/env python3
"""A script client against a python3 server: the client's bytes reach the
server unchanged (every byte value, large amounts, in order), the server's
reply reaches the script unchanged, and the server's close ends the data."""
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import peertest  # noqa: E402
from peertest import fail  # noqa: E402

CLIENT = r"""
const port = %(port)d;
const repeat = %(repeat)d;

// 32-bit FNV-1a over character codes (bytes), to compare with the server.
function fnv(hash, text) {
  for (let i = 0; i < text.length; ++i) {
    hash = Math.imul(hash ^ text.charCodeAt(i), 16777619) >>> 0;
  }
  return hash;
}

async function main() {
  const socket = new Socket();
  print('connect', await socket.connect('localhost', port));
  print('peer', socket.peerName);
  let length = 0;
  let hash = 2166136261;
  const ended = new Promise((resolve) => {
    socket.read((data) => {
      if (data === undefined) return resolve();
      length += data.length;
      hash = fnv(hash, data);
    });
  });
  let all = '';
  for (let i = 0; i < 256; ++i) all += String.fromCharCode(i);
  // Many writes in flight at once: they must arrive in order.
  const writes = [];
  for (let i = 0; i < repeat; ++i) writes.push(socket.write(all));
  writes.push(socket.write('\u20ac'));
  const results = await Promise.all(writes);
  print('writes', results.every((r) => r === 0));
  print('shutdown', await socket.shutdown());
  await ended;
  print('received', length, hash, socket.isConnected);
  print('close', await socket.close());
}
main().catch((e) => print('failed', String(e)));
"""


def fnv(data):
    h = 2166136261
    for b in data:
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h


def main(args):
    repeat = 4096
    expected_in = bytes(range(256)) * repeat + "\u20ac".encode("utf-8")
    reply = random.Random(7).randbytes(3 << 20)

    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(30)
    port = listener.getsockname()[1]
    server_result = {}

    def serve():
        try:
            conn, _ = listener.accept()
            conn.settimeout(30)
            with conn:
                chunks = []
                while True:
                    chunk = conn.recv(1 << 16)
                    if not chunk:
                        break
                    chunks.append(chunk)
                server_result["received"] = b"".join(chunks)
                conn.sendall(reply)
        except Exception as e:  # reported below
            server_result["error"] = repr(e)

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()

    scratch = tempfile.mkdtemp(prefix="isle-pyserver-")
    try:
        with open(os.path.join(scratch, "client.js"), "w") as f:
            f.write(CLIENT % {"port": port, "repeat": repeat})
        try:
            proc = subprocess.run([args.isle, "client.js"], cwd=scratch,
                                  stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        except subprocess.TimeoutExpired:
            fail("client timed out")
            proc = None
        thread.join(5)
        if "error" in server_result:
            fail("server: " + server_result["error"])
        if server_result.get("received") != expected_in:
            got = server_result.get("received") or b""
            fail("server received %d bytes, expected %d (equal prefix: %s)" % (
                len(got), len(expected_in), expected_in.startswith(got[:1024])))
        if proc is not None:
            out = proc.stdout.decode("utf-8", "replace")
            lines = [l.split("]> ", 1)[1] for l in out.splitlines() if "]> " in l]
            wanted = [
                '"connect" 0',
                '"peer" "127.0.0.1"',
                '"writes" true',
                '"shutdown" undefined',
                '"received" %d %d false' % (len(reply), fnv(reply)),
                '"close" 0',
            ]
            if lines != wanted:
                fail("client printed %r, expected %r" % (lines, wanted))
            if proc.stderr:
                fail("client stderr: " + proc.stderr.decode("utf-8", "replace"))
            if proc.returncode != 0:
                fail("client status %d" % proc.returncode)
    finally:
        listener.close()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    peertest.run(main)
