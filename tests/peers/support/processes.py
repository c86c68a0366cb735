"""The processes below a process, from /proc: its task children are made by
its spawner ("isle-spawner"), so they are its grandchildren, or its children
when they were executed."""
import os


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
