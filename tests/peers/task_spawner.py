#!/usr/bin/env python3
"""Children made by the spawner: the exit status and signal of each way a
child ends reach onExit (exit, exit(7), kill() with 15, signal 9 and a crash
from outside); kill() after the end does nothing; a new child holds none of
its parent's descriptors (sockets, store files) and sees none of the globals
its parent's script set; children print under task addresses of their own
(not the parent's, not all one); `exec: true` executes the program instead; and once
the spawner is killed, the children it made still report their end (with
the documented status -1 when it cannot be known) and new children still
start; and where the system gives no pidfds (here: strace makes pidfd_open
fail with ENOSYS, as on kernels before 5.3 or under valgrind) children are
executed instead and still report how they ended. Every child, forked or
executed, runs with a raised oom_score_adj, its parent with its own."""
import os
import re
import select
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import peertest  # noqa: E402
from peertest import Failure, check  # noqa: E402
import servers  # noqa: E402

MAIN = r"""
globalThis.secret = 'the parent set this';
File.makeDirectory('store');
const db = Database('store');
db.set('k', 'v');
const server = new Socket();
let started = 0;
function start(options, label) {
  const child = new Task(options);
  child.activate();
  const number = ++started;
  child.onExit = (status, signal) => {
    print('ended', label, status, signal);
    child.kill();
    print('killed after the end', label, child.kill());
  };
  return child.execute('child.js').then(() => child.getExports()).then((remote) => {
    print('child', number, label, 'ready');
    return {child, remote};
  });
}
(async () => {
  await server.bind('127.0.0.1', 0);
  server.listen(8, () => {});
  try { new Task({exec: 1}); } catch (e) { print(e.name, e.message); }
  const a = await start(undefined, 'exits');
  print('sees parent globals', await a.remote.secret());
  a.remote.quit(0).catch(() => {});
  await new Promise((r) => setTimeout(r, 200));
  const b = await start(undefined, 'exit7');
  b.remote.quit(7).catch(() => {});
  await new Promise((r) => setTimeout(r, 200));
  const c = await start(undefined, 'kill');
  c.child.kill();
  await new Promise((r) => setTimeout(r, 200));
  // These wait for the test: it checks their descriptors, kills one with 9,
  // crashes one, kills the spawner.
  await start(undefined, 'sigkill');
  await start(undefined, 'crash');
  await start(undefined, 'orphan');
  await start({exec: true}, 'executed');
  print('waiting');
})();
function afterSpawnerKilled() {
  start(undefined, 'after the spawner').then(({child}) => child.kill());
}
globalThis.afterSpawnerKilled = afterSpawnerKilled;
setInterval(() => {
  if (File.readDirectory('.').includes('go')) {
    File.unlinkFile('go');
    afterSpawnerKilled();
  }
}, 50);
"""

CHILD = r"""
print('loaded');
exports = {
  secret: () => typeof secret,
  quit: (status) => exit(status),
};
"""


NO_PIDFD = r"""
const child = new Task();
child.activate();
child.onExit = (status, signal) => print('ended', status, signal);
child.execute('child.js').then(() => child.getExports())
  .then((remote) => { print('answer', typeof remote.quit); remote.quit(3).catch(() => {}); },
        (e) => print('failed', e.message));
"""


# The oom_score_adj every child task raises itself to (Spawner.h).
CHILD_OOM_SCORE = 800


def without_pidfds(isle, cwd):
    """None when children start and end as they should without pidfds, else
    what went wrong."""
    try:
        servers.ensure_packages("strace")
    except (OSError, subprocess.CalledProcessError):
        pass
    strace = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=pidfd_open",
              "-e", "inject=pidfd_open:error=ENOSYS"]
    try:
        usable = subprocess.run(strace + ["true"], capture_output=True).returncode == 0
    except OSError:
        usable = False
    if not usable:
        print("note: strace cannot trace here; the case without pidfds is not run")
        return None
    with open(os.path.join(cwd, "no_pidfd.js"), "w") as f:
        f.write(NO_PIDFD)
    # The leak checker cannot run under a tracer (sanitizer builds).
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    r = subprocess.run(strace + [isle, "--quiet", "no_pidfd.js"], cwd=cwd, env=env,
                       capture_output=True, timeout=120)
    out = r.stdout.decode()
    for want in ('"answer" "function"', '"ended" 3 0'):
        if want not in out:
            return "without pidfds, no %r in:\n%s%s" % (want, out, r.stderr.decode()[-2000:])
    return None


def wait_for(proc, lines, text, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if not select.select([proc.stdout], [], [], max(0, deadline - time.time()))[0]:
            break
        line = proc.stdout.readline().decode()
        if not line:
            break
        lines.append(line.rstrip("\n"))
        if text in line:
            return
    raise Failure("no line with %r; got:\n%s" % (text, "\n".join(lines)))


def fd_targets(pid):
    found = {}
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            found[int(fd)] = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            pass
    return found


def main(args):
    isle = args.isle
    with tempfile.TemporaryDirectory() as cwd:
        for name, text in (("main.js", MAIN), ("child.js", CHILD)):
            with open(os.path.join(cwd, name), "w") as f:
                f.write(text)
        proc = subprocess.Popen([isle, "--quiet", "main.js"], cwd=cwd,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, start_new_session=True,
                                bufsize=0)
        lines = []
        try:
            wait_for(proc, lines, '"waiting"')
            spawner = peertest.spawner_of(proc.pid)
            if spawner is None:
                raise Failure("no spawner below the parent")
            # A child just killed may take a moment to end (task_processes
            # lists the living only).
            deadline = time.time() + 10
            while True:
                kids = sorted(peertest.task_processes(proc.pid))
                if len(kids) <= 4 or time.time() > deadline:
                    break
                time.sleep(0.05)
            executed = [k for k in kids if os.readlink("/proc/%d/cwd" % k) and
                        open("/proc/%d/stat" % k).read().rsplit(")", 1)[1].split()[1]
                        == str(proc.pid)]
            forked = [k for k in kids if k not in executed]
            if len(forked) != 3 or len(executed) != 1:
                raise Failure("expected 3 forked and 1 executed child: %r %r" %
                              (forked, executed))
            # Process listings show a forked child under its parent's
            # command line, not the spawner's.
            with open("/proc/%d/cmdline" % proc.pid, "rb") as f:
                parent_line = f.read().split(b"\0")[:3]
            for kid in forked:
                with open("/proc/%d/cmdline" % kid, "rb") as f:
                    line = f.read().split(b"\0")[:3]
                if line != parent_line:
                    raise Failure("child %d lists as %r, its parent as %r" % (kid, line, parent_line))
            parent_fds = fd_targets(proc.pid)
            allowed = {parent_fds.get(1), parent_fds.get(2)}
            # Sockets and pipes are told apart by inode, files by path; the
            # engine's anonymous inodes and /dev/null are alike in every
            # process.
            shared = {t for t in parent_fds.values()
                      if not t.startswith("anon_inode:") and t != "/dev/null"} - allowed
            for kid in kids:
                mine = fd_targets(kid)
                # Its own task pipe (0 to read, 3 to write) shares inodes
                # with the parent's ends: a pipe's two ends are one inode
                # (the bulk socket on 4 is an end of its own).
                leaked = {fd: t for fd, t in mine.items() if t in shared and
                          not (fd in (0, 3) and t.startswith("pipe:"))}
                if leaked:
                    raise Failure("child %d holds the parent's %r" % (kid, leaked))
                if any("store" in t for t in mine.values()):
                    raise Failure("child %d holds a store file: %r" % (kid, mine))
                # The spawner holds signals back until a new child has set
                # its filter; a running child blocks none.
                with open("/proc/%d/status" % kid) as f:
                    blocked = [l for l in f if l.startswith("SigBlk:")]
                if not blocked or int(blocked[0].split()[1], 16) != 0:
                    raise Failure("child %d blocks signals: %r" % (kid, blocked))
                # Forked or executed, a child is what the out-of-memory
                # killer takes before its parent.
                with open("/proc/%d/oom_score_adj" % kid) as f:
                    score = int(f.read())
                if score < CHILD_OOM_SCORE:
                    raise Failure("child %d has oom_score_adj %d" % (kid, score))
            with open("/proc/%d/oom_score_adj" % proc.pid) as f, open("/proc/self/oom_score_adj") as own:
                if int(f.read()) != int(own.read()):
                    raise Failure("the parent's oom_score_adj is not the one it was started with")
            sigkill, crash, orphan = forked
            os.kill(sigkill, signal.SIGKILL)
            wait_for(proc, lines, '"ended" "sigkill"')
            os.kill(crash, signal.SIGSEGV)
            wait_for(proc, lines, '"ended" "crash"')
            os.kill(spawner, signal.SIGKILL)
            time.sleep(0.3)
            # A child ignores SIGTERM from anyone but its parent task.
            os.kill(orphan, signal.SIGKILL)
            wait_for(proc, lines, '"ended" "orphan"')
            open(os.path.join(cwd, "go"), "w").close()
            wait_for(proc, lines, '"ended" "after the spawner"')
        except Failure as e:
            raise Failure("%s\n%s" % (e, "\n".join(lines)))
        finally:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        text = "\n".join(lines)
        expected = [
            '"TypeError" "exec must be a boolean"',
            '"sees parent globals" "undefined"',
            '"ended" "exits" 0 0', '"killed after the end" "exits" undefined',
            '"ended" "exit7" 7 0',
            '"ended" "kill" 0 15',
            '"ended" "sigkill" 0 9',
            '"ended" "crash" 0 11',
            # Its spawner died before it: how it ended cannot be known.
            '"ended" "orphan" -1 0',
            '"child" 8 "after the spawner" "ready"',
            '"ended" "after the spawner" 0 15',
        ]
        # A forked child starts where its spawner was; its task must still
        # sit elsewhere than the parent's and than its siblings'.
        prefixes = re.findall(r"^Task\[([0-9A-F]{16}):(\w+)\.js\]> ", text, re.M)
        parent = {a for a, name in prefixes if name == "main"}
        children = [a for a, name in prefixes if name == "child"]
        check(len(parent) == 1 and len(children) >= 8 and not (parent & set(children)) and
              len(set(children)) >= 2,
              "task addresses, parent %r children %r" % (parent, children))
        missing = [e for e in expected if e not in text]
        check(not missing, "missing %s\n%s" % (missing, text))
        failed = without_pidfds(isle, cwd)
        check(not failed, failed)


if __name__ == "__main__":
    peertest.run(main)
