#!/usr/bin/env python3
"""An app's CPU share and the system's out-of-memory killer, on short
settings.

CPU: an app that spins in timer slices with no request in flight, and one
that spins while serving a client that keeps asking, are held to cpuShare
of a CPU over cpuWindow while they run and, holding it for three windows,
are ended ("task passed its CPU share") and started again; meanwhile another
app answers with a p99 under 100 ms and the host's peak memory stays under
300 MiB. Where this machine gives a cgroup v2 with the cpu controller, the
host runs in one marked delegated and throttles through each app's cpu.max.

Memory: every app task runs with a raised oom_score_adj. In a memory cgroup
the test makes (v2, or v1's memory controller where v2 has none), apps that
each stay inside their memoryLimit but together pass the cgroup's limit are
ended by the kernel's out-of-memory killer, never the host, which logs which
app was killed and starts it again. Without a memory cgroup to make, that
case is skipped with a note."""
import os
import re
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "hostsupport"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))
from harness import PROBE, Host, Probe, check, check_host_memory, run, wait_for  # noqa: E402
import peertest  # noqa: E402

SHARE = 0.3
WINDOW = 2
CHILD_OOM_SCORE = 800

SPIN = "function spin(ms) { const end = Date.now() + ms; while (Date.now() < end) {} }\n"
# Spins in timer slices from its start, with nothing asked of it.
SLICES = SPIN + "setInterval(() => spin(200), 0);\nexports = {handleRequest: () => ({body: 'slices'})};\n"
# Busy only while serving.
SERVING = SPIN + "exports = {handleRequest: () => { spin(100); return {body: 'served'}; }};\n"
# Grows its heap by 8 MiB every 20 ms once asked to, within its memoryLimit.
HOG = ("const kept = [];\n"
       "exports = {handleRequest: () => new Promise(() => setInterval(() => {"
       " const a = new Float64Array(1 << 20); a.fill(kept.length); kept.push(a); }, 20))};\n")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def task_pids(host):
    return sorted(peertest.task_processes(host.proc.pid))


def delegated_cgroup():
    """A cgroup v2 directory with the cpu controller, marked delegated, for
    the host; None where the machine has none to make."""
    root = "/sys/fs/cgroup"
    try:
        if "cpu" not in open(os.path.join(root, "cgroup.controllers")).read().split():
            return None
        subtree = open(os.path.join(root, "cgroup.subtree_control")).read().split()
        if "cpu" not in subtree:
            with open(os.path.join(root, "cgroup.subtree_control"), "w") as f:
                f.write("+cpu")
        path = os.path.join(root, "isle-test-%d" % os.getpid())
        os.mkdir(path)
        os.setxattr(path, "trusted.delegate", b"1")
        return path
    except OSError:
        return None


def remove_cgroup(path):
    # Children first; each is empty once its processes have ended.
    for _ in range(50):
        try:
            for entry in sorted(os.listdir(path)):
                inner = os.path.join(path, entry)
                if os.path.isdir(inner):
                    remove_cgroup(inner)
            os.rmdir(path)
            return
        except FileNotFoundError:
            return
        except OSError:
            time.sleep(0.1)


def cpu_case(args):
    cgroup = delegated_cgroup()
    if cgroup is None:
        print("note: no cgroup v2 with the cpu controller here; the duty cycle holds the apps")
    apps = {"slices": SLICES, "serving": SERVING, "probe": PROBE}
    settings = {"cpuShare": SHARE, "cpuWindow": WINDOW, "appTimeout": 5}
    host = Host(args.isle, apps=apps, settings=settings, main=args.main)
    try:
        host.cgroup = cgroup
        host.start()
        for pid in task_pids(host):
            with open("/proc/%d/oom_score_adj" % pid) as f:
                check(int(f.read()) >= CHILD_OOM_SCORE, "task %d has no raised oom_score_adj" % pid)
        with open("/proc/%d/oom_score_adj" % host.proc.pid) as f, open("/proc/self/oom_score_adj") as own:
            check(f.read() == own.read(), "the host's oom_score_adj changed")
        client_running = [True]

        def client():
            while client_running[0]:
                host.curl(host.url("/serving/"), timeout=30)
        clients = [threading.Thread(target=client) for _ in range(2)]
        with Probe(host.port) as probe:
            for c in clients:
                c.start()
            # Held to the share while it runs: the busiest task's CPU over a
            # window, measured a window after the share was passed.
            time.sleep(WINDOW * 1.5)
            pids = task_pids(host)
            before = {pid: cpu_seconds(pid) for pid in pids}
            time.sleep(WINDOW)
            used = max((cpu_seconds(pid) - before[pid]) / WINDOW for pid in pids if os.path.exists("/proc/%d" % pid))
            print("the busiest app used %.2f of a CPU over a window" % used)
            check(used < SHARE + 0.25, "an app used %.2f of a CPU over a window" % used)
            if cgroup is not None:
                limited = [d for d in os.listdir(cgroup) if d.startswith("task-") and
                           open(os.path.join(cgroup, d, "cpu.max")).read().split()[0] != "max"]
                check(limited, "no app's cpu.max holds it: %r" % os.listdir(cgroup))
            wait_for(lambda: all("[%s] task passed its CPU share (%s of a CPU over %s s); restarting it" %
                                 (name, SHARE, WINDOW) in host.output() for name in ("slices", "serving")),
                     30, "the spinning apps were not ended for their CPU share")
            client_running[0] = False
            for c in clients:
                c.join(60)
        probe.verify()
        check_host_memory(host)
        # Started again, and served.
        wait_for(lambda: host.curl(host.url("/slices/"))[:2] == (200, b"slices"), 30, "slices not served again")
        check("task ended" not in host.output(), "an app ended otherwise:\n" + host.output()[-3000:])
    finally:
        host.cleanup()
        if cgroup is not None:
            remove_cgroup(cgroup)


def memory_cgroup(limit):
    """A memory cgroup of `limit` bytes (swap included where it can be
    said), below the one this process is in; its directory, or None."""
    name = "isle-oom-%d" % os.getpid()
    try:
        own = open("/proc/self/cgroup").read().splitlines()
    except OSError:
        return None
    v2 = "/sys/fs/cgroup"
    for line in own:
        number, controllers, path = line.split(":", 2)
        if number == "0" and os.path.exists(os.path.join(v2, "cgroup.controllers")):
            try:
                if "memory" not in open(os.path.join(v2, "cgroup.controllers")).read().split():
                    continue
                parent = v2 + path
                if "memory" not in open(os.path.join(parent, "cgroup.subtree_control")).read().split():
                    continue
                directory = os.path.join(parent, name)
                os.mkdir(directory)
                with open(os.path.join(directory, "memory.max"), "w") as f:
                    f.write(str(limit))
                with open(os.path.join(directory, "memory.swap.max"), "w") as f:
                    f.write("0")
                return directory
            except OSError:
                continue
        if "memory" in controllers.split(","):
            try:
                directory = os.path.join("/sys/fs/cgroup/memory" + path, name)
                os.mkdir(directory)
                with open(os.path.join(directory, "memory.limit_in_bytes"), "w") as f:
                    f.write(str(limit))
                try:
                    with open(os.path.join(directory, "memory.memsw.limit_in_bytes"), "w") as f:
                        f.write(str(limit))
                except OSError:
                    pass
                return directory
            except OSError:
                return None
    return None


def memory_case(args):
    hogs = ["hog1", "hog2", "hog3"]
    # Each hog may grow to 256 MiB; three of them pass the cgroup's limit
    # long before any passes its own.
    limit = 640 * 1024 * 1024
    cgroup = memory_cgroup(limit)
    if cgroup is None:
        print("note: no memory cgroup can be made here; the out-of-memory case is not run")
        return
    apps = dict({name: HOG for name in hogs}, probe=PROBE)
    settings = {"memoryLimit": 320 * 1024 * 1024, "appTimeout": 20}
    host = Host(args.isle, apps=apps, settings=settings, main=args.main)
    try:
        host.cgroup = cgroup
        host.start()
        threads = [threading.Thread(target=host.curl, args=(host.url("/%s/" % name),), kwargs={"timeout": 40})
                   for name in hogs]
        for t in threads:
            t.start()
        wait_for(lambda: re.search(r"\[hog\d\] task killed by the system's out-of-memory killer \(signal 9\); "
                                   r"restarting it", host.output()), 60, "no app was ended by the OOM killer")
        for t in threads:
            t.join(60)
        check(host.proc.poll() is None, "the host was ended")
        killed = re.findall(r"\[(hog\d)\] task killed by the system's out-of-memory killer", host.output())
        print("ended by the out-of-memory killer:", killed)
        check_host_memory(host)
        wait_for(lambda: host.curl(host.url("/probe/"))[:2] == (200, b"ok"), 30, "probe not served")
        # A killed hog is started again.
        for name in set(killed):
            wait_for(lambda: "[%s] stdout: Running script" % name in host.output().rpartition(
                "[%s] task killed" % name)[2], 30, name + " not started again")
    finally:
        host.cleanup()
        remove_cgroup(cgroup)


def main(args):
    cpu_case(args)
    memory_case(args)


if __name__ == "__main__":
    run(main)
