"""Shared by the http_*.py peer tests: an isle script serving with
HttpServer in a scratch directory on a free port, and a client of raw
sockets that reads answers by their framing (Content-Length, chunked, or
the connection's end)."""
import json
import os
import shutil
import signal
import socket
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

    def __init__(self, port, timeout=10, host="127.0.0.1"):
        self.sock = socket.create_connection((host, port), timeout=timeout)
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
