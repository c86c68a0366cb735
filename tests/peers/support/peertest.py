"""What every peer test shares: its opening (the --isle argument), free
ports on 127.0.0.1, the child processes of a process (and its task
processes, made by its spawner), and its ending. run(main) runs the test's
main(args); a failed check either stops the test (check(), or raising
Failure) or is counted while the test goes on (expect(), fail()); then
"ok", or the count of failed checks, and the exit status.

Tests put this directory on sys.path and import it (the other support
modules build on it)."""
import argparse
import fcntl
import os
import random
import socket
import sys
import tempfile


def arguments(*extra):
    """The test's command line: --isle (made absolute) and any extra options,
    each given as (name, keyword arguments of add_argument)."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--isle", required=True)
    for name, options in extra:
        parser.add_argument(name, **options)
    args = parser.parse_args()
    args.isle = os.path.abspath(args.isle)
    return args


def free_port():
    """A port nothing listens on now, kept for this test alone.

    A port the kernel hands out for binding to 0 comes from the ephemeral
    range, which outgoing connections also draw from: under a loaded
    parallel run a client's source port can take it before the program
    under test binds it. So ports come from below that range, and each is
    claimed with a lock file that this process holds until it exits, so
    that two tests running at once never choose the same one."""
    low, high = _ephemeral_range()
    first, last = (max(1024, low - 20000), low) if low > 11024 else (high + 1, 65536)
    for _ in range(1000 if last - first >= 1000 else 0):
        port = random.randrange(first, last)
        if _claim(port) and _bindable(port):
            return port
    # No room outside the ephemeral range (or none free there): a port the
    # kernel picks, claimed the same way.
    for _ in range(100):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if _claim(port):
            return port
    raise RuntimeError("no free port")


_claims = []


def _ephemeral_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = f.read().split()[:2]
            return int(low), int(high)
    except (OSError, ValueError):
        return 32768, 60999


def _claim(port):
    folder = os.path.join(tempfile.gettempdir(), "isle-test-ports-%d" % os.getuid())
    os.makedirs(folder, exist_ok=True)
    fd = os.open(os.path.join(folder, str(port)), os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return False
    _claims.append(fd)
    return True


def _bindable(port):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def children_of(pid):
    """The ids of the processes whose parent is pid, from /proc."""
    return [child for child, (ppid, _) in _parents().items() if ppid == pid]


def _parents():
    return {pid: (ppid, name) for pid, (ppid, name, _) in _processes().items()}


def _processes():
    """pid: (ppid, name, state) of every process, from /proc."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                text = f.read()
        except OSError:
            continue
        name = text[text.find("(") + 1:text.rfind(")")]
        fields = text.rsplit(")", 1)[1].split()
        found[int(entry)] = (int(fields[1]), name, fields[0])
    return found


def descendants(pid):
    """(pid, name) of every process below pid."""
    parents = _parents()
    below, frontier = [], [pid]
    while frontier:
        parent = frontier.pop()
        for child, (ppid, name) in parents.items():
            if ppid == parent:
                below.append((child, name))
                frontier.append(child)
    return below


# The spawner, and the sandbox spawner below it that forks the untrusted
# children inside the sandbox's namespaces.
SPAWNERS = ("isle-spawner", "isle-sandbox")


def spawner_of(pid):
    """The pid of pid's spawner, or None."""
    for child, name in descendants(pid):
        if name == "isle-spawner":
            return child
    return None


def spawners_of(pid):
    """The pids of pid's spawners (the spawner and the sandbox spawner)."""
    return {child for child, name in descendants(pid) if name in SPAWNERS}


def task_processes(pid):
    """The living task processes made for pid (not its spawners, not their
    own; an ended one not reaped yet is left out)."""
    parents = spawners_of(pid) | {pid}
    return [child for child, (ppid, name, state) in _processes().items()
            if ppid in parents and name not in SPAWNERS and state not in "ZX"]


class Failure(Exception):
    """Stops the test there: raised by check(), or by a test itself."""


_failed = []


def fail(what, detail=""):
    """Counts a failed check and says which (with detail, when given, on the
    lines after); the test goes on."""
    _failed.append(what)
    print("FAIL: %s%s" % (what, "\n" + detail if detail else ""), flush=True)


def expect(condition, what, detail=""):
    """Counts a failed check unless condition holds, and goes on; returns
    condition, for a test that cannot go on without it."""
    if not condition:
        fail(what, detail)
    return condition


def check(condition, message):
    """Stops the test with message unless condition holds (see run)."""
    if not condition:
        raise Failure(message)


def end():
    """The ending every peer test shares: "ok" when no check failed, else
    the count of failed checks; the exit status."""
    if _failed:
        print("%d failed" % len(_failed))
        return 1
    print("ok")
    return 0


def run(main, *extra):
    """Runs main(args) (args as arguments(*extra) gives them) and ends the
    test: a Failure raised in main counts as one more failed check."""
    args = arguments(*extra)
    try:
        main(args)
    except Failure as e:
        fail(str(e))
    sys.exit(end())
