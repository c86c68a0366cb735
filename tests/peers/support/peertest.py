"""What every peer test shares: its opening (the --isle argument), free
ports on 127.0.0.1, the child processes of a process (and its task
processes, made by its spawner), and its ending
(failures counted, then "ok" or the count, and the exit status).

Tests put this directory on sys.path and import it (the other support
modules build on it)."""
import argparse
import os
import socket
import sys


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
    """A port nothing listens on now; tests run in parallel, so each asks."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def children_of(pid):
    """The ids of the processes whose parent is pid, from /proc."""
    return [child for child, (ppid, _) in _parents().items() if ppid == pid]


def _parents():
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
        found[int(entry)] = (int(fields[1]), name)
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


def spawner_of(pid):
    """The pid of pid's spawner, or None."""
    for child, name in descendants(pid):
        if name == "isle-spawner":
            return child
    return None


def task_processes(pid):
    """The task processes made for pid (not its spawner, not their own)."""
    spawner = spawner_of(pid)
    parents = _parents()
    return [child for child, (ppid, name) in parents.items()
            if (ppid == pid or ppid == spawner) and name != "isle-spawner"]


class Checker:
    """Counts failed checks and reports them at the end (finish() gives the
    exit status)."""

    def __init__(self):
        self.failures = 0

    def check(self, what, condition, detail=""):
        if not condition:
            self.failures += 1
            print("FAIL %s\n%s" % (what, detail))
        return condition

    def finish(self):
        if self.failures:
            print("%d failure(s)" % self.failures)
            return 1
        print("ok")
        return 0


class Failure(Exception):
    pass


def check(condition, message):
    """Stops the test with message unless condition holds (see run)."""
    if not condition:
        raise Failure(message)


def run(main, *extra):
    """Runs main(args) and turns a Failure into exit status 1."""
    args = arguments(*extra)
    try:
        main(args)
    except Failure as e:
        print("FAIL:", e)
        sys.exit(1)
    print("ok")
    sys.exit(0)
