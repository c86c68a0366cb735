"""Real database and balancer servers for the peer tests: a throwaway
PostgreSQL cluster and an HAProxy process, each in a scratch directory on
free ports, installed from Debian's packages when missing and stopped by
the test that started them."""
import glob
import os
import shutil
import socket
import subprocess
import tempfile
import time

from peertest import free_port


def ensure_packages(*packages):
    """Installs Debian packages that are missing (apt-get update once when
    the first try fails)."""
    missing = []
    for p in packages:
        r = subprocess.run(["dpkg-query", "-W", "-f=${Status}", p], capture_output=True, text=True)
        if "install ok installed" not in r.stdout:
            missing.append(p)
    if not missing:
        return
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    # Parallel tests may install at once; dpkg's lock makes the others wait.
    cmd = sudo + ["apt-get", "install", "-y", "-qq", "--no-install-recommends",
                  "-o", "DPkg::Lock::Timeout=300"] + missing
    if subprocess.run(cmd, env=env, capture_output=True).returncode != 0:
        subprocess.run(sudo + ["apt-get", "update", "-qq"], env=env, capture_output=True)
        subprocess.run(cmd, env=env, check=True, capture_output=True)


def postgres_bin():
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/pg_ctl"))
    if not found:
        ensure_packages("postgresql")
        found = sorted(glob.glob("/usr/lib/postgresql/*/bin/pg_ctl"))
    return os.path.dirname(found[-1])


class Postgres:
    """A cluster of its own: data and socket in a scratch directory, TCP on a
    free port of 127.0.0.1, trust authentication for the user `postgres`.
    Run as root, the server runs as the `postgres` user."""

    def __init__(self, settings=None):
        self.bin = postgres_bin()
        self.dir = tempfile.mkdtemp(prefix="isle-pg-")
        os.chmod(self.dir, 0o755)
        self.data = os.path.join(self.dir, "data")
        self.port = free_port()
        self.settings = {"fsync": "off", "max_connections": "200",
                         "shared_buffers": "32MB", "log_min_messages": "fatal"}
        self.settings.update(settings or {})
        self.as_user = []
        if os.geteuid() == 0:
            shutil.chown(self.dir, "postgres", "postgres")
            self.as_user = ["runuser", "-u", "postgres", "--"]
        try:
            self._run("initdb", "-D", self.data, "-U", "postgres", "-A", "trust",
                      "--no-sync", "-E", "UTF8", "--locale=C")
            self.start()
        except Exception:
            self.cleanup()      # nothing of a failed start is left behind
            raise

    def _run(self, tool, *args, check=True):
        r = subprocess.run(self.as_user + [os.path.join(self.bin, tool)] + list(args),
                           capture_output=True, text=True, cwd=self.dir)
        if check and r.returncode != 0:
            raise RuntimeError("%s failed: %s%s" % (tool, r.stdout, r.stderr))
        return r

    def _options(self):
        opts = ["-p %d" % self.port, "-k %s" % self.dir, "-h 127.0.0.1"]
        opts += ["-c %s=%s" % (k, v) for k, v in self.settings.items()]
        return " ".join(opts)

    def start(self):
        self._run("pg_ctl", "-D", self.data, "-l", os.path.join(self.dir, "server.log"),
                  "-o", self._options(), "-w", "-t", "60", "start")

    def stop(self, mode="fast"):
        self._run("pg_ctl", "-D", self.data, "-m", mode, "-w", "stop", check=False)

    def restart(self, mode="fast"):
        self._run("pg_ctl", "-D", self.data, "-l", os.path.join(self.dir, "server.log"),
                  "-m", mode, "-o", self._options(), "-w", "-t", "60", "restart")

    def conninfo(self, dbname="postgres", tcp=True):
        host = "127.0.0.1" if tcp else self.dir
        return "host=%s port=%d dbname=%s user=postgres" % (host, self.port, dbname)

    def psql(self, sql, dbname="postgres"):
        r = subprocess.run([os.path.join(self.bin, "psql"), "-X", "-q", "-A", "-t", "-v",
                            "ON_ERROR_STOP=1", "-h", self.dir, "-p", str(self.port),
                            "-U", "postgres", "-d", dbname, "-c", sql],
                           capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError("psql failed: " + r.stderr)
        return r.stdout.strip()

    def create_database(self, name):
        self.psql("CREATE DATABASE " + name)
        return self.conninfo(name)

    def cleanup(self):
        self.stop("immediate")
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, kind, value, tb):
        if kind is not None:
            log = os.path.join(self.dir, "server.log")
            if os.path.exists(log):
                with open(log, errors="replace") as f:
                    print("---- postgres log ----\n" + f.read()[-3000:])
        self.cleanup()


class Haproxy:
    """HAProxy in front of `backends` (a list of (host, port)), round robin,
    health-checked on `check_path`, sending the PROXY protocol (`proxy` is
    None, "v1" or "v2")."""

    def __init__(self, backends, proxy="v1", check_path="/-/health", extra=""):
        ensure_packages("haproxy")
        self.dir = tempfile.mkdtemp(prefix="isle-haproxy-")
        self.port = free_port()
        self.stats_socket = os.path.join(self.dir, "admin.sock")
        send = {None: "", "v1": " send-proxy", "v2": " send-proxy-v2"}[proxy]
        check = ""
        if check_path:
            check = "    option httpchk GET %s\n    http-check expect status 200\n" % check_path
        lines = ["global", "    maxconn 4000", "    stats socket %s mode 600 level admin" % self.stats_socket,
                 "defaults", "    mode http", "    timeout connect 5s", "    timeout client 60s",
                 "    timeout server 60s", "    retries 0",
                 "frontend web", "    bind 127.0.0.1:%d" % self.port, "    default_backend hosts",
                 "backend hosts", "    balance roundrobin", check + extra]
        for i, (host, port) in enumerate(backends):
            lines.append("    server h%d %s:%d check inter 500 fall 1 rise 2%s%s" % (i, host, port, send, " check-send-proxy" if send else ""))
        self.config = os.path.join(self.dir, "haproxy.cfg")
        with open(self.config, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.log = open(os.path.join(self.dir, "haproxy.log"), "wb")
        self.proc = subprocess.Popen(["haproxy", "-db", "-f", self.config], stdout=self.log,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        try:
            self._wait_started()
        except Exception:
            self.cleanup()      # nothing of a failed start is left behind
            raise

    def _wait_started(self):
        deadline = time.time() + 20
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("haproxy ended: " + self.output())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                # Its admin socket may come a moment after the listener.
                if os.path.exists(self.stats_socket):
                    return
            except OSError:
                pass
            time.sleep(0.05)
        raise RuntimeError("haproxy did not start")

    def output(self):
        with open(os.path.join(self.dir, "haproxy.log"), errors="replace") as f:
            return f.read()

    def admin(self, command):
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(self.stats_socket)
            s.sendall(command.encode() + b"\n")
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        return data.decode()

    def servers_up(self):
        """Names of the backend servers the health checks see up."""
        up = []
        for line in self.admin("show stat").splitlines():
            fields = line.split(",")
            if len(fields) > 17 and fields[0] == "hosts" and fields[1] not in ("BACKEND", "FRONTEND"):
                if fields[17].startswith("UP"):
                    up.append(fields[1])
        return up

    def url(self, path="/"):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def cleanup(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, kind, value, tb):
        if kind is not None:
            print("---- haproxy output ----\n" + self.output()[-3000:])
        self.cleanup()
