"""Shared by the http_*.py peer tests: an isle script serving with
HttpServer in a scratch directory on a free port, and a client of raw
sockets that reads answers by their framing (Content-Length, chunked, or
the connection's end)."""
import base64
import hashlib
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from peertest import free_port  # noqa: E402,F401 (used by the tests)


class Server:
    """isle running `script` (with $NAME replaced by the JSON of each value
    and $port by a free port) until it prints "listening". The script is
    ended with SIGTERM: it closes its servers on it (see ENDING) and its
    loop runs out, so the sanitizer builds check it for leaks; a report of
    theirs, or a status other than 0, fails the test."""

    def __init__(self, isle, script, files=None, ends_itself=False, **values):
        # A script that ends on its own is waited for, not signalled.
        self.ends_itself = ends_itself
        self.dir = tempfile.mkdtemp(prefix="isle-http-")
        self.port = values.pop("port", None) or free_port()
        values["port"] = self.port
        for key in sorted(values, key=len, reverse=True):
            script = script.replace("$" + key, json.dumps(values[key]))
        with open(os.path.join(self.dir, "server.js"), "w") as f:
            f.write(script + ENDING)
        for name, data in (files or {}).items():
            with open(os.path.join(self.dir, name), "wb") as f:
                f.write(data)
        self.log_path = os.path.join(self.dir, "out.log")
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([isle, "--quiet", "server.js"], cwd=self.dir,
                                     stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT)
        deadline = time.time() + 60
        while b"listening" not in self.output_bytes():
            if self.proc.poll() is not None or time.time() > deadline:
                raise RuntimeError("server did not start:\n" + self.output())
            time.sleep(0.02)

    def path(self, name):
        return os.path.join(self.dir, name)

    def output_bytes(self):
        with open(self.log_path, "rb") as f:
            return f.read()

    def output(self):
        return self.output_bytes().decode("utf-8", "replace")

    def wait_for(self, text, timeout=10):
        deadline = time.time() + timeout
        while text not in self.output():
            if time.time() > deadline or self.proc.poll() is not None:
                return False
            time.sleep(0.02)
        return True

    def rss(self):
        """The server's resident memory in bytes."""
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        return 0

    def stop(self):
        """Ends the server; its output, and whether it ended cleanly."""
        clean = True
        if self.proc.poll() is None:
            if not self.ends_itself:
                self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                clean = False
        self.log.close()
        out = self.output()
        shutil.rmtree(self.dir, ignore_errors=True)
        if self.proc.returncode != 0 or "Sanitizer" in out:
            clean = False
        return out, clean

    def __enter__(self):
        return self

    def __exit__(self, kind, value, tb):
        out, clean = self.stop()
        if kind is not None or not clean:
            print("---- server output (status %s) ----\n%s" % (self.proc.returncode, out[-4000:]))
        if kind is None and not clean:
            raise RuntimeError("the server did not end cleanly")


# Scripts end on SIGTERM by closing every HttpServer they made, which is
# put in `servers` (or `server`).
ENDING = r"""
onSignal('SIGTERM', () => {
  for (const s of (typeof servers !== 'undefined' ? servers : [server])) s.close({force: true});
});
"""


class Answer:
    def __init__(self, status, reason, headers, body):
        self.status = status
        self.reason = reason
        self.headers = headers          # [(name, value)] as sent
        self.body = body

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def names(self):
        return [key.lower() for key, _ in self.headers]

    def __repr__(self):
        return "Answer(%d, %r, %r)" % (self.status, self.headers, self.body[:80])


class Client:
    """One connection; answers are read in order by their framing."""

    def __init__(self, port, timeout=10, host="127.0.0.1", sock=None):
        self.sock = sock or socket.create_connection((host, port), timeout=timeout)
        self.buffer = b""
        self.closed = False

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self):
        if self.closed:
            return False
        try:
            chunk = self.sock.recv(65536)
        except (ConnectionResetError, socket.timeout):
            chunk = b""
        if not chunk:
            self.closed = True
            return False
        self.buffer += chunk
        return True

    def _take_line(self):
        while b"\r\n" not in self.buffer:
            if not self._fill():
                return None
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line

    def _take(self, n):
        while len(self.buffer) < n:
            if not self._fill():
                return None
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def answer(self, head=False):
        """The next answer (interim 1xx answers included), or None when the
        connection ended first."""
        line = self._take_line()
        if line is None:
            return None
        parts = line.decode("latin-1").split(" ", 2)
        status = int(parts[1])
        headers = []
        while True:
            line = self._take_line()
            if line is None:
                return None
            if line == b"":
                break
            name, value = line.decode("latin-1").split(":", 1)
            headers.append((name, value.strip()))
        answer = Answer(status, parts[2] if len(parts) > 2 else "", headers, b"")
        if head or status < 200 or status in (204, 304):
            return answer
        length = answer.header("content-length")
        if answer.header("transfer-encoding") == "chunked":
            body = b""
            while True:
                size = int(self._take_line().split(b";")[0], 16)
                if size == 0:
                    while self._take_line() not in (b"", None):
                        pass
                    break
                body += self._take(size)
                self._take(2)
            answer.body = body
        elif length is not None:
            answer.body = self._take(int(length)) or b""
        else:
            while self._fill():
                pass
            answer.body, self.buffer = self.buffer, b""
        return answer

    def ended(self, timeout=5):
        """Whether the server closes the connection within timeout (what it
        still sends is dropped)."""
        self.sock.settimeout(timeout)
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return True
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False

    def close(self):
        self.sock.close()


def exchange(port, data, head=False, count=1):
    """Sends data on a new connection and reads count answers."""
    client = Client(port)
    client.send(data)
    answers = [client.answer(head=head) for _ in range(count)]
    client.close()
    return answers[0] if count == 1 else answers


GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


class WsClient:
    """A WebSocket client by hand: the handshake, masked frames out, frames
    in. `client` may be a Client of our own (over TLS, say)."""

    def __init__(self, port, extra=b"", target=b"/", client=None):
        self.key = base64.b64encode(os.urandom(16))
        self.client = client or Client(port)
        self.client.send(b"GET " + target + b" HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " + self.key + b"\r\n" + extra + b"\r\n")
        self.answer = self.client.answer(head=True)

    def accepted(self):
        return self.answer.header("sec-websocket-accept") == base64.b64encode(
            hashlib.sha1(self.key + GUID).digest()).decode()

    def frame(self, opcode, payload, fin=True, masked=True, rsv1=False):
        head = bytes([(0x80 if fin else 0) | (0x40 if rsv1 else 0) | opcode])
        size = len(payload)
        mask_bit = 0x80 if masked else 0
        if size < 126:
            head += bytes([mask_bit | size])
        elif size < 65536:
            head += bytes([mask_bit | 126]) + struct.pack("!H", size)
        else:
            head += bytes([mask_bit | 127]) + struct.pack("!Q", size)
        if masked:
            mask = os.urandom(4)
            head += mask
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        return head + payload

    def send(self, opcode, payload, **options):
        self.client.send(self.frame(opcode, payload, **options))

    def read(self):
        """(opcode, payload, rsv1) of the next frame, or None at the end."""
        head = self.client._take(2)
        if head is None:
            return None
        size = head[1] & 0x7f
        if size == 126:
            size = struct.unpack("!H", self.client._take(2))[0]
        elif size == 127:
            size = struct.unpack("!Q", self.client._take(8))[0]
        return head[0] & 0x0f, self.client._take(size) if size else b"", bool(head[0] & 0x40)

    def close_code(self):
        """The code of the close frame that comes next (data frames are
        skipped)."""
        while True:
            frame = self.read()
            if frame is None:
                return None
            if frame[0] == 8:
                return struct.unpack("!H", frame[1][:2])[0] if len(frame[1]) >= 2 else 1005
