#!/usr/bin/env python3
"""The PostgreSQL client library (and the libraries it needs) is not in a
process that never makes a Postgres object; the first `new Postgres()`
loads it, and that object works: its statement reaches the connect step and
fails there with the connection error (nothing listens on the port)."""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import peertest  # noqa: E402

# Each step writes a file and waits until the test removes it, so the test
# reads the process's mappings at that point.
SCRIPT = r"""
function pause(name, then) {
  File.writeFile(name, '');
  const wait = () => File.stat(name) !== undefined ? setTimeout(wait, 10) : then();
  wait();
}
pause('started', () => {
  const db = new Postgres('host=127.0.0.1 port=%d dbname=none connect_timeout=5');
  pause('made', () => {
    db.query('SELECT 1').then(
        () => print('answered'),
        (e) => { print('refused', e.code); db.close(); });
  });
});
"""


def wait_for(path, proc):
    for _ in range(3000):
        if os.path.exists(path):
            return
        if proc.poll() is not None:
            raise peertest.Failure("isle ended early: " + proc.stdout.read())
        subprocess.run(["sleep", "0.01"])
    raise peertest.Failure("no " + path)


def mapped(pid):
    with open("/proc/%d/maps" % pid) as maps:
        text = maps.read()
    return sorted({line.split()[-1].rsplit("/", 1)[-1] for line in text.splitlines()
                   if "/libpq.so" in line or "/libkrb5.so" in line or "/libldap" in line})


def main(args):
    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(scratch, "main.js")
        with open(path, "w") as f:
            f.write(SCRIPT % peertest.free_port())
        proc = subprocess.Popen([args.isle, "--quiet", "main.js"], cwd=scratch,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            wait_for(os.path.join(scratch, "started"), proc)
            before = mapped(proc.pid)
            os.unlink(os.path.join(scratch, "started"))
            wait_for(os.path.join(scratch, "made"), proc)
            after = mapped(proc.pid)
            os.unlink(os.path.join(scratch, "made"))
            out, _ = proc.communicate(timeout=30)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        peertest.check(before == [], "loaded at start-up: %s" % before)
        peertest.check(any(name.startswith("libpq.so") for name in after),
                       "not loaded by new Postgres(): %s" % after)
        peertest.check('"refused" "08001"' in out and proc.returncode == 0,
                       "status %s, output:\n%s" % (proc.returncode, out))


if __name__ == "__main__":
    peertest.run(main)
