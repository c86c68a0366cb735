#!/usr/bin/env python3
"""curl against a small HTTP responder written as an isle script: text
bodies with characters above 255 go out as UTF-8, a binary upload of every
byte value comes back unchanged, and the server ends cleanly."""
import os
import shutil
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import peertest  # noqa: E402
from peertest import Failure, fail  # noqa: E402

RESPONDER = r"""
const port = %(port)d;
const requests = %(requests)d;
const server = new Socket();
let served = 0;

// Bytes on the wire: one per character unless some character is above 255.
function byteLength(text) {
  return /[^\x00-\xff]/.test(text) ? utf8Length(text) : text.length;
}

// Reads one request (head and, with Content-Length, its body).
function readRequest(socket) {
  return new Promise((resolve) => {
    let data = '';
    socket.read((chunk) => {
      if (chunk === undefined) return resolve(null);
      data += chunk;
      const end = data.indexOf('\r\n\r\n');
      if (end < 0) return;
      const head = data.slice(0, end);
      const match = /\r\ncontent-length: *(\d+)/i.exec(head);
      const length = match ? Number(match[1]) : 0;
      if (data.length - end - 4 < length) return;
      resolve({line: head.split('\r\n')[0], body: data.slice(end + 4, end + 4 + length)});
    });
  });
}

async function serve(socket) {
  const request = await readRequest(socket);
  if (request) {
    const [method, path] = request.line.split(' ');
    // A POST is answered with its own bytes; a GET with a text about the path.
    const body = method === 'POST' ? request.body : 'path ' + path + ' caf\xe9 \u20ac\n';
    await socket.write('HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n' +
                       'Content-Length: ' + byteLength(body) + '\r\nConnection: close\r\n\r\n');
    await socket.write(body);
    await socket.shutdown();
  }
  await socket.close();
  if (++served === requests) {
    await server.close();
    print('served', served);
  }
}

server.bind('127.0.0.1', port).then(() => {
  server.listen(16, () => server.accept().then(serve, (e) => print('accept failed', e)));
  print('listening');
});
"""


def main(args):
    if shutil.which("curl") is None:
        raise Failure("curl not installed")

    scratch = tempfile.mkdtemp(prefix="isle-curl-")
    port = peertest.free_port()
    uploads = bytes(range(256)) * 64
    proc = None
    try:
        with open(os.path.join(scratch, "responder.js"), "w") as f:
            f.write(RESPONDER % {"port": port, "requests": 3})
        with open(os.path.join(scratch, "upload.bin"), "wb") as f:
            f.write(uploads)
        proc = subprocess.Popen([args.isle, "responder.js"], cwd=scratch,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        # Wait for the server before the first request.
        for line in proc.stdout:
            if b'"listening"' in line:
                break
        else:
            fail("server never listened")

        url = "http://127.0.0.1:%d" % port
        cases = [
            (["%s/hello" % url], "path /hello caf\u00e9 \u20ac\n".encode("utf-8")),
            (["%s/a%%20b?q=1" % url], "path /a%20b?q=1 caf\u00e9 \u20ac\n".encode("utf-8")),
            (["--data-binary", "@upload.bin", "%s/upload" % url], uploads),
        ]
        for curl_args, expected in cases:
            result = subprocess.run(["curl", "-sS", "--max-time", "15"] + curl_args,
                                    cwd=scratch, capture_output=True, timeout=20)
            if result.returncode != 0:
                fail("curl %s: exit %d %s" % (curl_args, result.returncode,
                                              result.stderr.decode()))
            elif result.stdout != expected:
                fail("curl %s: body %r, expected %r" % (curl_args, result.stdout[:80],
                                                        expected[:80]))
        try:
            out, err = proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            fail("server did not end")
        if b'"served" 3' not in out:
            fail("server output: %r" % out)
        if err:
            fail("server stderr: %s" % err.decode(errors="replace"))
        if proc.returncode != 0:
            fail("server status %d" % proc.returncode)
    finally:
        if proc and proc.poll() is None:
            proc.kill()
            proc.wait()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    peertest.run(main)
