#!/usr/bin/env python3
"""A child killed with signal 9 in the middle of a call: the parent gets the
exit notification, its waiting calls are rejected (also one written to the
pipe after the child had died), and it carries on and ends normally."""
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import peertest  # noqa: E402
from peertest import Failure, check  # noqa: E402

PARENT = r"""
const child = new Task();
child.activate();
child.onExit = (status, signal) => print('child ended', status, signal);
child.execute('child.js').then(() => child.getExports()).then((remote) => {
  const hang = remote.hang;
  hang().then(() => print('answered?'), (error) => print('rejected', error.message));
  print('ready');
  // The child is killed meanwhile; this task has not seen it yet, so the
  // next call writes to a dead pipe, which must not end this process.
  setTimeout(() => {
    const until = Date.now() + 2000;
    while (Date.now() < until) {}
    hang().then(() => print('answered?'), (error) => print('rejected', error.message));
    print('sent to the dead child');
  }, 0);
});
"""

CHILD = "exports = {hang: () => new Promise(() => {})};\n"


def main(args):
    with tempfile.TemporaryDirectory() as cwd:
        for name, text in (("main.js", PARENT), ("child.js", CHILD)):
            with open(os.path.join(cwd, name), "w") as f:
                f.write(text)
        proc = subprocess.Popen([args.isle, "main.js"], cwd=cwd,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        lines = []
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            line = proc.stdout.readline().decode()
            if not line:
                break
            lines.append(line)
            if line.endswith('> "ready"\n'):
                break
        kids = peertest.task_processes(proc.pid)
        if len(kids) != 1:
            proc.kill()
            raise Failure("expected one child, found %s %s" % (kids, lines))
        os.kill(kids[0], signal.SIGKILL)
        try:
            out, err = proc.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            raise Failure("the parent did not end after its child was killed")
        text = "".join(lines) + out.decode()
        ok = (proc.returncode == 0 and
              text.count('> "rejected" "The task ended before answering."\n') == 2 and
              '> "sent to the dead child"\n' in text and
              '> "child ended" 0 9\n' in text and
              "answered?" not in text and err == b"")
        check(ok, "status %d\n%s\n%s" % (proc.returncode, text, err.decode()))


if __name__ == "__main__":
    peertest.run(main)
