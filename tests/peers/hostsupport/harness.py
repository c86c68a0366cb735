"""Runs the application host (core/core.js) in a scratch directory for the
host_*.py tests: its own config.json, apps directory and data directory, a
free port on 127.0.0.1, and helpers to talk to it with curl and raw sockets."""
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
from peertest import Failure, check, expect, fail, free_port  # noqa: E402,F401 (used by the tests)
import peertest  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
SHIPPED_APPS = os.path.join(ROOT, "apps")


class Host:
    """One host process. `apps` maps app names to app.js sources; `shipped`
    names apps copied from the project's apps/ directory."""

    def __init__(self, isle, apps=None, shipped=(), settings=None, main=None, workdir=None):
        self.isle = os.path.abspath(isle)
        self.main = main or os.path.join(ROOT, "core", "core.js")
        self.own_dir = workdir is None
        self.dir = workdir or tempfile.mkdtemp(prefix="isle-host-")
        self.port = free_port()
        self.settings = {"port": self.port, "address": "127.0.0.1"}
        self.settings.update(settings or {})
        apps_dir = os.path.join(self.dir, "apps")
        os.makedirs(apps_dir, exist_ok=True)
        for name in shipped:
            dest = os.path.join(apps_dir, name)
            if not os.path.exists(dest):
                shutil.copytree(os.path.join(SHIPPED_APPS, name), dest)
        for name, source in (apps or {}).items():
            os.makedirs(os.path.join(apps_dir, name), exist_ok=True)
            with open(os.path.join(apps_dir, name, "app.js"), "w") as f:
                f.write(source)
        self.proc = None
        self.log_path = os.path.join(self.dir, "host.log")

    def write_config(self, settings=None):
        with open(os.path.join(self.dir, "config.json"), "w") as f:
            json.dump(self.settings if settings is None else settings, f)

    def start(self, wait=True, timeout=90):
        self.write_config()
        self.log = open(self.log_path, "ab")
        offset = self.log.tell()
        self.proc = subprocess.Popen([self.isle, self.main], cwd=self.dir, stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        if wait:
            deadline = time.time() + timeout
            while time.time() < deadline:
                if self.proc.poll() is not None:
                    raise Failure("host ended at start-up:\n" + self.output())
                if b"host: serving" in self.output_bytes()[offset:]:
                    return self
                time.sleep(0.05)
            raise Failure("host did not start in time:\n" + self.output())
        return self

    def output_bytes(self):
        if not os.path.exists(self.log_path):
            return b""
        with open(self.log_path, "rb") as f:
            return f.read()

    def output(self):
        return self.output_bytes().decode("utf-8", "replace")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
                self.proc.wait(10)
            except (subprocess.TimeoutExpired, ProcessLookupError):
                pass
        if self.proc:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)  # children stuck in loops too
            except ProcessLookupError:
                pass
            self.proc.wait()
            self.log.close()
        self.proc = None

    def cleanup(self):
        self.stop()
        if self.own_dir:
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, kind, value, tb):
        if kind is not None:
            print("---- host output ----\n" + self.output()[-6000:])
        self.cleanup()

    def url(self, path="/"):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def curl(self, *args, timeout=60):
        """Runs curl; returns (status, body bytes, headers text)."""
        cmd = ["curl", "-sS", "-o", "-", "-D", "/dev/stderr", "-w", "\n%{http_code}",
               "--max-time", str(timeout)] + list(args)
        r = subprocess.run(cmd, capture_output=True, timeout=timeout + 10)
        out = r.stdout
        nl = out.rfind(b"\n")
        status = int(out[nl + 1:] or 0)
        return status, out[:nl], r.stderr.decode("latin-1")

    def raw(self, data, timeout=30, until_close=True):
        """Sends raw bytes on one connection and returns all bytes received
        until the host closes it (or the time runs out)."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as s:
            if data:
                s.sendall(data)
            received = b""
            deadline = time.time() + timeout
            while time.time() < deadline:
                try:
                    chunk = s.recv(65536)
                except socket.timeout:
                    break
                except ConnectionResetError:
                    break
                if not chunk:
                    break
                received += chunk
                if not until_close and b"\r\n\r\n" in received:
                    break
            return received


def status_of(response):
    """Status code of the first response in raw bytes (0 when none)."""
    if not response.startswith(b"HTTP/1.1 "):
        return 0
    return int(response[9:12])


def statuses(response):
    """Status codes of every response in raw bytes, in order."""
    found = []
    rest = response
    while rest.startswith(b"HTTP/1.1 "):
        found.append(int(rest[9:12]))
        head, _, rest = rest.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        rest = rest[length:]
    return found


def wait_for(predicate, timeout, message, step=0.1):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    raise Failure(message)


def run(main):
    """Runs a test's main(args) and ends it as every peer test ends (see
    peertest.run); --main names a main script to run instead of
    core/core.js."""
    peertest.run(main, ("--main", {"help": "main script to run instead of core/core.js"}))
