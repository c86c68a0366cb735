#!/usr/bin/env python3
"""onSignal: callbacks for SIGHUP and SIGTERM sent to the whole process
group, child tasks that ignore the group's signals but still end by their
parent's kill(), the default action back once a callback is removed, the
argument errors, and watches that do not keep a task alive."""
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import peertest  # noqa: E402
from peertest import Failure  # noqa: E402

MAIN = r"""
for (const bad of [['SIGKILL', () => {}], ['SIGTERM', 5], [undefined, () => {}]]) {
  try {
    onSignal(...bad);
  } catch (e) {
    print(e.name, e.message);
  }
}
const child = new Task();
child.activate();
child.onExit = (status, signal) => {
  print('child ended', status, signal);
  onSignal('SIGTERM', null);
  setTimeout(() => print('not killed'), 30000);
  print('default again');
};
let hangups = 0;
onSignal('SIGHUP', (name) => print('got', name, ++hangups));
onSignal('SIGINT', () => print('never called'));
onSignal('SIGINT', undefined);
onSignal('SIGTERM', (name) => {
  print('got', name);
  child.statistics().then(() => {
    print('child still running');
    child.kill();
  });
});
child.statistics().then(() => print('ready'));
"""


def wait_line(proc, lines, text, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        line = proc.stdout.readline()
        if not line:
            break
        line = line.decode().rstrip("\n")
        lines.append(line)
        if text in line:
            return
    raise Failure("no line with %r; got:\n%s" % (text, "\n".join(lines)))


def main(args):
    isle = args.isle
    with tempfile.TemporaryDirectory() as cwd:
        with open(os.path.join(cwd, "main.js"), "w") as f:
            f.write(MAIN)
        with open(os.path.join(cwd, "idle.js"), "w") as f:
            f.write("onSignal('SIGTERM', () => {}); print('watching');\n")
        # A watch alone does not keep the task running.
        r = subprocess.run([isle, "idle.js"], cwd=cwd, capture_output=True, timeout=20)
        if r.returncode != 0 or b"watching" not in r.stdout:
            raise Failure("idle watch: %d %r %r" % (r.returncode, r.stdout, r.stderr))

        proc = subprocess.Popen([isle, "main.js"], cwd=cwd, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                start_new_session=True)
        lines = []
        try:
            wait_line(proc, lines, "ready")
            for n in (1, 2):
                os.killpg(proc.pid, signal.SIGHUP)
                wait_line(proc, lines, '"got" "SIGHUP" %d' % n)
            os.killpg(proc.pid, signal.SIGINT)   # ignored by the child, default for the parent
            proc.wait(10)
            if proc.returncode != -signal.SIGINT:
                raise Failure("SIGINT with no callback: status %r" % proc.returncode)
            if any("child ended" in line for line in lines):
                raise Failure("the child ended on a group signal:\n" + "\n".join(lines))
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()

        proc = subprocess.Popen([isle, "main.js"], cwd=cwd, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                start_new_session=True)
        lines = []
        try:
            wait_line(proc, lines, "ready")
            os.killpg(proc.pid, signal.SIGTERM)
            wait_line(proc, lines, "child still running")
            wait_line(proc, lines, "default again")
            ended = [line for line in lines if "child ended" in line]
            if not ended or not ended[0].endswith('0 15'):
                raise Failure("the child's end: %r" % ended)
            os.kill(proc.pid, signal.SIGTERM)
            proc.wait(10)
            if proc.returncode != -signal.SIGTERM:
                raise Failure("SIGTERM after the callback was removed: %r" % proc.returncode)
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        errors = [line for line in lines if "TypeError" in line]
        expected = ["onSignal(): the signal must be SIGTERM, SIGINT or SIGHUP",
                    "onSignal(): callback is not a function",
                    "onSignal(): the signal must be SIGTERM, SIGINT or SIGHUP"]
        if len(errors) != 3 or any(e not in got for e, got in zip(expected, errors)):
            raise Failure("argument errors: %r" % errors)


if __name__ == "__main__":
    peertest.run(main)
