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
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from peertest import Failure, check, expect, fail, free_port  # noqa: E402,F401 (used by the tests)
import peertest  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
SHIPPED_APPS = os.path.join(ROOT, "apps")

SANITIZED = "ASAN_OPTIONS" in os.environ
# Bounds of the hostile tests: the peak resident memory of the host process
# (its apps are processes of their own; sanitizer builds keep freed memory
# in quarantine) and the p99 latency of an app that is not attacked.
HOST_PEAK_LIMIT = (1024 if SANITIZED else 300) * 1024 * 1024
P99_LIMIT = 0.5 if SANITIZED else 0.1
# An app that answers "ok" at once, for Probe.
PROBE = "exports = {handleRequest: () => ({status: 200, body: 'ok'})};\n"


class Host:
    """One host process. `apps` maps app names to app.js sources; `shipped`
    names apps copied from the project's apps/ directory."""

    def __init__(self, isle, apps=None, shipped=(), settings=None, main=None, workdir=None, descriptors=None,
                 own_stderr=False):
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
        # (soft, hard) limits of open descriptors the host starts with.
        self.descriptors = descriptors
        # Standard error to a file of its own (stderr_bytes) instead of the log.
        self.err_path = os.path.join(self.dir, "host.err") if own_stderr else None
        # The cgroup directory the host starts in (its cgroup.procs is
        # written before the program runs), or None.
        self.cgroup = None

    def write_config(self, settings=None):
        with open(os.path.join(self.dir, "config.json"), "w") as f:
            json.dump(self.settings if settings is None else settings, f)

    def start(self, wait=True, timeout=90):
        self.write_config()
        self.log = open(self.log_path, "ab")
        offset = self.log.tell()
        descriptors, cgroup = self.descriptors, self.cgroup

        def prepare():
            if descriptors is not None:
                import resource
                resource.setrlimit(resource.RLIMIT_NOFILE, descriptors)
            if cgroup is not None:
                with open(os.path.join(cgroup, "cgroup.procs"), "w") as f:
                    f.write(str(os.getpid()))
        err = subprocess.STDOUT if self.err_path is None else open(self.err_path, "ab")
        self.proc = subprocess.Popen([self.isle, self.main], cwd=self.dir, stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=err, start_new_session=True,
                                     preexec_fn=prepare if descriptors is not None or cgroup is not None else None)
        if err is not subprocess.STDOUT:
            err.close()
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

    def stderr_bytes(self):
        if self.err_path is None or not os.path.exists(self.err_path):
            return b""
        with open(self.err_path, "rb") as f:
            return f.read()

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


def peak_memory(pid):
    """The peak resident memory of a process, in bytes (VmHWM)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


class Probe(threading.Thread):
    """Asks an app that answers "ok" (PROBE) again and again on one
    keep-alive connection, timing each answer; as a context manager it runs
    for the block's duration."""

    def __init__(self, port, path="/probe/"):
        super().__init__(daemon=True)
        self.port = port
        self.path = path
        self.latencies = []
        self.failures = []
        self.running = True
        self.slow = []
        self.t0 = time.time()

    def run(self):
        request = b"GET " + self.path.encode() + b" HTTP/1.1\r\nHost: t\r\n\r\n"
        s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        while self.running:
            started = time.time()
            try:
                s.sendall(request)
                answer = b""
                while not answer.endswith(b"\r\n\r\nok"):
                    chunk = s.recv(4096)
                    if not chunk:
                        raise OSError("closed")
                    answer += chunk
            except OSError as e:
                self.failures.append(repr(e))
                s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
                continue
            self.latencies.append(time.time() - started)
            if time.time() - started > 0.05:
                self.slow.append((round(started - self.t0, 2), round(time.time() - started, 3)))
            time.sleep(0.005)
        s.close()

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.running = False
        self.join(20)

    def p99(self):
        latencies = sorted(self.latencies)
        return latencies[max(0, int(len(latencies) * 0.99) - 1)] if latencies else float("inf")

    def verify(self, minimum=20):
        """Checks that every probe was answered, within P99_LIMIT at the 99th
        percentile."""
        check(not self.failures, "probe failures: %r" % self.failures[:5])
        check(len(self.latencies) >= minimum, "too few probe answers: %d" % len(self.latencies))
        p99 = self.p99()
        print("probe answers %d, p99 %.1f ms, worst %.1f ms" % (len(self.latencies), p99 * 1000,
                                                               max(self.latencies) * 1000))
        check(p99 < P99_LIMIT, "probe p99 %.1f ms; slow (start s, took s): %r" % (p99 * 1000, self.slow[:20]))


def check_host_memory(host):
    """The host is up and its peak memory is under HOST_PEAK_LIMIT."""
    check(host.proc.poll() is None, "host ended")
    peak = peak_memory(host.proc.pid)
    print("host peak memory %.1f MiB" % (peak / 1048576))
    check(peak < HOST_PEAK_LIMIT, "host peak memory %.1f MiB" % (peak / 1048576))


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
