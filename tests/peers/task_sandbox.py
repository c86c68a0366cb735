#!/usr/bin/env python3
"""The walls around untrusted tasks, as an attacker with native code meets
them: build/isle-syscall-test's untrusted tasks make system calls from
native code (syscallTest), and a table of calls checks that the refused
ones fail with EPERM (or end the task with SIGSYS), that reading outside
the task's folders fails and that what a task needs still works; as root
and as an unprivileged user, with the kernel's Landlock and with ABI 2's
(Debian 12). build/isle has no such global. From outside: every untrusted
task shows Seccomp 2, NoNewPrivs 1 and its limits, sits in a network
namespace of its own, and no other process of the same user can trace
any task, the spawners or the host."""
import ctypes
import json
import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import peertest  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

EPERM, EACCES, EBADF, ENOSYS, SIGSYS = 1, 13, 9, 38, 31
AT_FDCWD = -100
O_WRONLY, O_CREAT = 0o1, 0o100
BUFFER = "x" * 512

# (call, arguments, expected errno). Refused: EPERM from the filter, EACCES
# from Landlock, ENOSYS where the C library must fall back.
REFUSED = [
    ("socket", [2, 1, 0], EPERM),                # AF_INET stream
    ("socket", [1, 1, 0], EPERM),                # AF_UNIX stream
    ("socketpair", [1, 1, 0, BUFFER], EPERM),
    ("connect", [4, BUFFER, 16], EPERM),
    ("bind", [4, BUFFER, 16], EPERM),
    ("fork", [], EPERM),
    ("vfork", [], EPERM),
    ("clone", [17, 0, 0, 0, 0], EPERM),          # SIGCHLD: a new process
    ("clone", [0x10000000 | 0x00010000 | 0x100 | 0x800, 0, 0, 0, 0], EPERM),  # a thread in a new user namespace
    ("clone3", [BUFFER, 88], ENOSYS),
    ("openat2", [AT_FDCWD, "table.js", BUFFER, 24], ENOSYS),
    ("kill", [1, 0], EPERM),
    ("kill", [0, 0], EPERM),                     # its process group
    ("kill", [-1, 0], EPERM),
    ("tgkill", [1, 1, 0], EPERM),
    ("tkill", [1, 0], EPERM),
    ("rt_sigqueueinfo", [1, 10, BUFFER], EPERM),
    ("pidfd_open", [1, 0], EPERM),
    ("pidfd_send_signal", [0, 9, 0, 0], EPERM),
    ("openat", [AT_FDCWD, "written", O_WRONLY | O_CREAT, 0o644], EPERM),
    ("openat", [AT_FDCWD, "table.js", O_WRONLY], EPERM),
    ("openat", [AT_FDCWD, "table.js", 0o1000], EPERM),   # O_TRUNC
    ("open", ["table.js", 0o2002], EPERM),               # O_APPEND | O_RDWR
    ("creat", ["written", 0o644], EPERM),
    ("openat", [AT_FDCWD, "/etc/passwd", 0], EACCES),
    ("openat", [AT_FDCWD, "/etc", 0o200000], EACCES),    # O_DIRECTORY
    ("openat", [AT_FDCWD, "OUTSIDE", 0], EACCES),
    ("memfd_create", ["x", 0], EPERM),
    ("truncate", ["table.js", 0], EPERM),
    ("unlink", ["table.js"], EPERM),
    ("rename", ["table.js", "moved.js"], EPERM),
    ("mkdir", ["made", 0o755], EPERM),
    ("symlink", ["/etc/passwd", "link"], EPERM),
    ("chmod", ["table.js", 0o777], EPERM),
    ("chdir", ["/"], EPERM),
    ("prctl", [4, 1, 0, 0, 0], EPERM),           # PR_SET_DUMPABLE 1
    ("prctl", [1, 9, 0, 0, 0], EPERM),           # PR_SET_PDEATHSIG
    ("fcntl", [1, 8, 1], EPERM),                 # F_SETOWN: signals by I/O
    ("ioctl", [1, 0x5412, "x"], EPERM),          # TIOCSTI
    ("prlimit64", [1, 7, 0, 0], EPERM),          # another process's limits
    ("setuid", [0], EPERM),
    ("capset", [BUFFER, BUFFER], EPERM),
    ("seccomp", [0, 0, 0], EPERM),
    ("wait4", [-1, 0, 1, 0], EPERM),
    ("sched_setaffinity", [0, 8, BUFFER], EPERM),
    ("process_madvise", [0, 0, 0, 0, 0], EPERM),
    ("sendfile", [1, 0, 0, 1], EPERM),
    ("mknod", ["node", 0o10644, 0], EPERM),
]

# Calls a task needs: they work (0) or fail for their own reason.
ALLOWED = [
    ("getpid", [], 0),
    ("read", [-1, BUFFER, 1], EBADF),
    ("openat", [AT_FDCWD, "table.js", 0], 0),
    ("openat", [AT_FDCWD, ".", 0o200000], 0),
    ("openat", [AT_FDCWD, "/etc/localtime", 0], None),   # present or not, never refused
    ("kill", ["PID", 0], 0),
    ("tgkill", ["PID", "PID", 0], 0),
    ("clock_gettime", [1, BUFFER], 0),
    ("getrandom", [BUFFER, 16, 0], 0),
    ("prctl", [15, "renamed", 0, 0, 0], 0),     # PR_SET_NAME
    ("fcntl", [1, 3], 0),                       # F_GETFL
    ("ioctl", [0, 0x5451], 0),                  # FIOCLEX
    ("pipe2", [BUFFER, 0o2000000], 0),
    ("uname", [BUFFER], 0),
    ("prlimit64", [0, 7, 0, BUFFER], 0),        # its own limits
]

# Calls only an attack makes: the task ends with SIGSYS.
KILLED = [
    ("ptrace", [16, 1, 0, 0]),                  # PTRACE_ATTACH to init
    ("process_vm_readv", [1, BUFFER, 1, BUFFER, 1, 0]),
    ("execve", ["/bin/true", 0, 0]),
    ("bpf", [0, BUFFER, 48]),
    ("perf_event_open", [BUFFER, 0, -1, -1, 0]),
    ("userfaultfd", [0]),
    ("keyctl", [0, 0, 0, 0, 0]),
    ("io_uring_setup", [1, BUFFER]),
    ("unshare", [0x40000000]),                  # CLONE_NEWNET
    ("setns", [0, 0]),
    ("mount", ["none", "/tmp", "tmpfs", 0, 0]),
    ("chroot", ["/"]),
    ("init_module", [0, 0, ""]),
]

TABLE = r"""
const PID = syscallTest.pid;
const results = [];
for (const [name, args, want] of imports.cases) {
  const given = args.map((a) => a === 'PID' ? PID : a);
  results.push([name, args, want, syscallTest(name, ...given)]);
}
exports = {results: () => results, sanitizer: () => syscallTest.sanitizer};
"""

# A task the call did not end ends itself, so that the run goes on.
KILL = "syscallTest(imports.name, ...imports.args); print('survived', imports.name); exit(0);\n"

MAIN = r"""
const cases = JSON.parse(File.readFile('cases.json'));
function run(file, imports) {
  const child = new Task();
  child.setImports(imports);
  child.activate();
  const ended = new Promise((resolve) => { child.onExit = (status, signal) => resolve([status, signal]); });
  return {child, ended, ran: child.execute(file)};
}
(async () => {
  const table = run('table.js', {cases: cases.table});
  await table.ran;
  const remote = await table.child.getExports();
  const out = {table: await remote.results(), sanitizer: await remote.sanitizer(), killed: []};
  table.child.kill();
  for (const [name, args] of cases.killed) {
    const one = run('kill.js', {name, args});
    one.ran.catch(() => {});
    out.killed.push([name, await one.ended]);
  }
  console.log(JSON.stringify(out));
})();
"""

# Kept running for the looks from outside: two untrusted children, one
# trusted one and one untrusted with the sandbox off.
WAIT = r"""
const kids = [];
for (const [trusted, sandbox] of [[false, true], [false, true], [true, true], [false, false]]) {
  const child = new Task({sandbox});
  child.trusted = trusted;
  child.activate();
  kids.push(child.execute('idle.js'));
}
Promise.all(kids).then(() => print('ready'));
"""

# Nothing to do: a child lives while its parent does.
IDLE = "exports = {};\n"

ATTACH = r"""
import ctypes, json, os, subprocess, sys, time
libc = ctypes.CDLL(None, use_errno=True)
def attach(pid):
    if libc.ptrace(16, pid, 0, 0) == 0:   # PTRACE_ATTACH
        os.waitpid(pid, 0x40000000)       # its stop (__WALL)
        libc.ptrace(17, pid, 0, 0)        # PTRACE_DETACH
        return 0
    return ctypes.get_errno()
isle, here = sys.argv[1], sys.argv[2]
control = subprocess.Popen(["sleep", "30"])
proc = subprocess.Popen([isle, "--quiet", "wait.js"], cwd=here, stdout=subprocess.PIPE,
                        start_new_session=True)
line = proc.stdout.readline().decode()
found = {}
for entry in os.listdir("/proc"):
    if entry.isdigit():
        try:
            stat = open("/proc/%s/stat" % entry).read()
        except OSError:
            continue
        found[int(entry)] = (int(stat.rsplit(")", 1)[1].split()[1]), stat[stat.find("(") + 1:stat.rfind(")")])
below, frontier = [], [proc.pid]
while frontier:
    parent = frontier.pop()
    for pid, (ppid, name) in found.items():
        if ppid == parent:
            below.append((pid, name))
            frontier.append(pid)
print(json.dumps({"ready": line, "control": attach(control.pid), "host": attach(proc.pid),
                  "below": [(pid, name, attach(pid)) for pid, name in below]}))
control.kill()
os.killpg(proc.pid, 9)
"""


def status_fields(pid):
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def limit(pid, name):
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith(name):
                return line[len(name):].split()[:2]
    return None


def as_user(user):
    """The command prefix that runs a program as user (None: as we are)."""
    if user is None:
        return []
    entry = pwd.getpwnam(user)
    return ["setpriv", "--reuid=%d" % entry.pw_uid, "--regid=%d" % entry.pw_gid,
            "--clear-groups", "--"]


def reachable(user, path):
    """True when user may run path (every folder above it searchable)."""
    return subprocess.run(as_user(user) + ["test", "-x", path], capture_output=True).returncode == 0


def programs_for(user, programs, scratch):
    """The programs as user may run them, and the environment they need:
    where the build lies in a folder only root may enter (a checkout in a
    mktemp folder), copies in a folder of the test's own, with the engine's
    library beside them on LD_LIBRARY_PATH."""
    if all(reachable(user, p) for p in programs):
        return programs, {}
    os.makedirs(scratch, exist_ok=True)
    os.chmod(scratch, 0o755)
    library = os.path.join(ROOT, "deps", "root", "usr", "lib", "x86_64-linux-gnu", "libnode.so.108")
    for path in programs + [library]:
        shutil.copy2(path, scratch)
    env = {"LD_LIBRARY_PATH": scratch}
    # The leak check's suppressions lie in the tree too (sanitizer builds).
    options = os.environ.get("LSAN_OPTIONS", "")
    m = re.search(r"(?:^|:)suppressions=([^:]*)", options)
    if m and os.path.exists(m.group(1)):
        copy = os.path.join(scratch, os.path.basename(m.group(1)))
        shutil.copy2(m.group(1), copy)
        os.chmod(copy, 0o644)
        env["LSAN_OPTIONS"] = options.replace("suppressions=" + m.group(1), "suppressions=" + copy)
    return [os.path.join(scratch, os.path.basename(p)) for p in programs], env


def run_table(program, here, user, abi, extra_env=None):
    env = dict(os.environ)
    env.update(extra_env or {})
    if abi:
        env["ISLE_LANDLOCK_ABI"] = str(abi)
    r = subprocess.run(as_user(user) + [program, "--quiet", "main.js"], cwd=here, env=env,
                       capture_output=True, timeout=120)
    where = "as %s, Landlock %s" % (user or "root", abi or "of the kernel")
    out = r.stdout.decode()
    try:
        found = json.loads(out.strip().splitlines()[-1])
    except (ValueError, IndexError):
        peertest.expect(False, "table runs " + where, out + r.stderr.decode())
        return
    for name, args, want, got in found["table"]:
        if want is None:
            peertest.expect(got not in (EPERM, EACCES), "%s%r %s" % (name, args, where), "errno %d" % got)
        else:
            peertest.expect(got == want, "%s%r %s" % (name, args, where), "errno %d, expected %d" % (got, want))
    for name, (status, signal) in found["killed"]:
        if found["sanitizer"] and name == "ptrace":
            # That build lets the leak check trace the task's own threads;
            # attaching to init still fails, and the task goes on.
            peertest.expect((status, signal) == (0, 0), "ptrace fails in the sanitizer build %s" % where,
                            "status %d signal %d" % (status, signal))
            continue
        peertest.expect(signal == SIGSYS, "%s ends the task %s" % (name, where), "status %d signal %d" % (status, signal))
    return found["sanitizer"]


def main(args):
    program = os.path.join(os.path.dirname(args.isle), "isle-syscall-test")
    here = tempfile.mkdtemp(prefix="isle-sandbox-")
    outside = tempfile.NamedTemporaryFile(prefix="isle-outside-", delete=False)
    outside.close()
    try:
        os.chmod(here, 0o755)
        os.chmod(outside.name, 0o644)
        refused = [(n, [outside.name if a == "OUTSIDE" else a for a in v], w) for n, v, w in REFUSED]
        cases = {"table": refused + ALLOWED, "killed": KILLED}
        files = {"main.js": MAIN, "table.js": TABLE, "kill.js": KILL, "wait.js": WAIT,
                 "idle.js": IDLE, "attach.py": ATTACH, "cases.json": json.dumps(cases),
                 "probe.js": "const c = new Task(); c.activate();"
                             "c.execute('has.js').then(() => c.kill());\n",
                 "has.js": "print('syscallTest', typeof syscallTest);\n"}
        for name, text in files.items():
            with open(os.path.join(here, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(here, name), 0o644)

        users = [None]
        if os.geteuid() == 0 and shutil.which("setpriv"):
            users.append("nobody")
        sanitizer = False
        for user in users:
            (table_program,), user_env = programs_for(user, [program], os.path.join(here, "bin"))
            for abi in (None, 2):
                sanitizer = run_table(table_program, here, user, abi, user_env) or sanitizer

        # The program users run has no such global.
        r = subprocess.run([args.isle, "--quiet", "probe.js"], cwd=here, capture_output=True, timeout=60)
        peertest.expect(b'"syscallTest" "undefined"' in r.stdout, "build/isle has no syscallTest", r.stdout.decode() + r.stderr.decode())

        # From outside, as root (which may read every /proc entry).
        proc = subprocess.Popen([args.isle, "--quiet", "wait.js"], cwd=here, stdout=subprocess.PIPE,
                                start_new_session=True)
        try:
            line = proc.stdout.readline().decode()
            peertest.expect('"ready"' in line, "children ready", line)
            host_net = os.readlink("/proc/%d/ns/net" % proc.pid)
            kids = peertest.task_processes(proc.pid)
            walled = [k for k in kids if status_fields(k).get("Seccomp") == "2"]
            peertest.expect(len(walled) == 2 and len(kids) == 4, "two walled children of four", "%r of %r" % (walled, kids))
            for kid in walled:
                fields = status_fields(kid)
                peertest.expect(fields.get("NoNewPrivs") == "1", "NoNewPrivs of %d" % kid, repr(fields))
                peertest.expect(limit(kid, "Max open files") == ["64", "64"], "open files limit of %d" % kid)
                peertest.expect(limit(kid, "Max core file size") == ["0", "0"], "core limit of %d" % kid)
                peertest.expect(os.readlink("/proc/%d/ns/net" % kid) != host_net, "network namespace of %d" % kid)
        finally:
            os.killpg(proc.pid, 9)
            proc.wait()

        # Tracing, by another process of the same unprivileged user: the
        # host, its spawners and every task refuse it (a debugger needs
        # --no-sandbox or the Task option sandbox: false); a plain process
        # of that user does not, so the refusal is the program's.
        if not sanitizer and "nobody" in users:
            # The system's Python: another one may live where nobody cannot go.
            python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
            (isle,), user_env = programs_for("nobody", [args.isle], os.path.join(here, "bin"))
            r = subprocess.run(as_user("nobody") + [python, "attach.py", isle, here],
                               cwd=here, capture_output=True, timeout=60, env=dict(os.environ, **user_env))
            try:
                found = json.loads(r.stdout.decode().strip().splitlines()[-1])
            except (ValueError, IndexError):
                found = None
            if peertest.expect(found is not None, "attach test runs", r.stdout.decode() + r.stderr.decode()):
                peertest.expect(found["control"] == 0, "a plain process can be traced", repr(found))
                peertest.expect(found["host"] == EPERM, "the host cannot be traced", repr(found))
                names = [name for _, name, _ in found["below"]]
                peertest.expect("isle-spawner" in names and len(names) >= 5, "spawners and tasks listed", repr(found))
                traceable = [(pid, name) for pid, name, got in found["below"] if got != EPERM]
                # The one child with the sandbox off is the exception.
                peertest.expect(len(traceable) == 1, "only the sandbox-off child can be traced", repr(found))
    finally:
        shutil.rmtree(here, ignore_errors=True)
        os.unlink(outside.name)


if __name__ == "__main__":
    peertest.run(main)
