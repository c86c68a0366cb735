#!/usr/bin/env python3
"""Child tasks against Node.js 20's child_process.fork IPC, side by side:
sequential round trips of a small call (with the CPU time each side spends
per call), 1 MiB strings there and back, child start to exports in hand
(split into the parent's part and the child's), the peak memory of an idle
child, and what many idle children cost in private memory. The small call
is also set against a raw C ping-pong of a 40-byte message over a socket
pair, once blocking in read and once waiting in epoll_wait as any event
loop does, and over two one-way pipes with epoll_wait (what the task pipes
are). Round trips are measured with the whole
process tree pinned to one CPU (taskset), both sides alike, and unpinned."""
import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "bench", "out")

sys.path.insert(0, os.path.join(ROOT, "tests", "peers", "support"))
import peertest  # noqa: E402

PINGPONG_C = r"""
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* Modes (second argument): none, each side blocks in read on a socket
   pair; "epoll", each side waits in epoll_wait before it reads, as an
   event loop does; "pipes", the same over two one-way pipes. */
static int ep = -1;

static void full(int fd, char* buf, int n, int reading) {
  int done = 0;
  if (reading && ep >= 0) {
    struct epoll_event ev;
    if (epoll_wait(ep, &ev, 1, -1) != 1) exit(1);
  }
  while (done < n) {
    int r = reading ? read(fd, buf + done, n - done) : write(fd, buf + done, n - done);
    if (r <= 0) exit(1);
    done += r;
  }
}

int main(int argc, char** argv) {
  int count = atoi(argv[1]);
  int pipes = argc > 2 && strcmp(argv[2], "pipes") == 0;
  /* in[side], out[side]: what each side reads and writes (0 parent, 1 child). */
  int in[2], out[2];
  char buf[40] = {0};
  if (pipes) {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) return 1;
    in[0] = up[0]; out[0] = down[1]; in[1] = down[0]; out[1] = up[1];
  } else {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 1;
    in[0] = out[0] = fds[0];
    in[1] = out[1] = fds[1];
  }
  pid_t pid = fork();
  int side = pid == 0 ? 1 : 0;
  if (argc > 2) {
    struct epoll_event ev = {EPOLLIN, {0}};
    ep = epoll_create1(0);
    epoll_ctl(ep, EPOLL_CTL_ADD, in[side], &ev);
  }
  if (pid == 0) {
    for (int i = 0; i < count; ++i) {
      full(in[1], buf, 40, 1);
      full(out[1], buf, 40, 0);
    }
    _exit(0);
  }
  struct timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  for (int i = 0; i < count; ++i) {
    full(out[0], buf, 40, 0);
    full(in[0], buf, 40, 1);
  }
  clock_gettime(CLOCK_MONOTONIC, &b);
  waitpid(pid, NULL, 0);
  printf("%f\n", (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9);
  return 0;
}
"""

ISLE_CHILD = """
const started = Date.now();
exports = {
  f: (n, s) => n + s.length,
  echo: (s) => s,
  started: () => started,
};
"""

ISLE_ROUNDS = """
const child = new Task();
child.activate();
(async () => {
  await child.execute('child.js');
  const exports = await child.getExports();
  const f = exports.f;
  const echo = exports.echo;
  for (let i = 0; i < 2000; ++i) await f(1, 'a');
  const parentBefore = statistics;
  const childBefore = await child.statistics();
  let start = Date.now();
  for (let i = 0; i < ROUNDS; ++i) await f(1, 'a');
  const small = (Date.now() - start) / 1000;
  const parentAfter = statistics;
  const childAfter = await child.statistics();
  const cpu = (a, b) => (b.utime + b.stime - a.utime - a.stime) / ROUNDS * 1e6;
  const parentCpu = cpu(parentBefore, parentAfter);
  const childCpu = cpu(childBefore, childAfter);
  const big = 'x'.repeat(1 << 20);
  for (let i = 0; i < 20; ++i) await echo(big);
  start = Date.now();
  for (let i = 0; i < BIGS; ++i) {
    if ((await echo(big)).length !== big.length) throw new Error('bad echo');
  }
  const large = (Date.now() - start) / 1000;
  print({small, large, parentCpu, childCpu});
  child.kill();
})();
"""

ISLE_START = """
// Per start: all of it, the parent's part (new Task() returning), and the
// child's until its first script runs.
const times = [];
const parentParts = [];
const childParts = [];
function once(i) {
  if (i === STARTS) {
    print({times, parentParts, childParts});
    return;
  }
  const start = Date.now();
  const child = new Task(OPTIONS);
  const made = Date.now();
  child.trusted = true;
  child.activate();
  child.execute('child.js').then(() => child.getExports()).then(async (exports) => {
    times.push(Date.now() - start);
    parentParts.push(made - start);
    childParts.push(await exports.started() - made);
    child.onExit = () => once(i + 1);
    child.kill();
  });
}
once(0);
"""

# Untrusted starts one after another (each walled in, unless the program
# runs with --no-sandbox): the whole cycle of STARTS children (start,
# exports in hand, kill, exit seen) and the summed start-to-exports times,
# so that the mean is finer than the clock's milliseconds.
ISLE_UNTRUSTED_START = """
let sum = 0;
const begin = Date.now();
function once(i) {
  if (i === STARTS) {
    print({cycle: (Date.now() - begin) / STARTS, start: sum / STARTS});
    return;
  }
  const start = Date.now();
  const child = new Task();
  child.activate();
  child.execute('child.js').then(() => child.getExports()).then(() => {
    sum += Date.now() - start;
    child.onExit = () => once(i + 1);
    child.kill();
  });
}
once(0);
"""

ISLE_IDLE = """
const children = [];
let ready = 0;
for (let i = 0; i < COUNT; ++i) {
  const child = new Task();
  child.activate();
  children.push(child);
  child.execute('idle.js').then(() => child.statistics()).then(() => {
    if (++ready === COUNT) print('ready');
  });
}
"""

# Collecting many import proxies: each decoded function is a fresh proxy;
# collecting them gives each reference back to the child.
ISLE_PROXIES_CHILD = """
const g = () => 1;
exports = {many: (n) => new Array(n).fill(g)};
"""

ISLE_PROXIES = """
const child = new Task({decodeLimits: {proxies: 2000000, objects: 4000000}});
child.activate();
async function take(many, n) {
  const list = await many(n);
  return list.length;
}
(async () => {
  await child.execute('proxies_child.js');
  const {many} = await child.getExports();
  const times = {};
  for (const n of [100000, 1000000]) {
    await take(many, n);
    await new Promise((resolve) => setTimeout(resolve, 10));
    const start = Date.now();
    gc();
    gc();
    times[n] = Date.now() - start;
    if (statistics.imports > 10) throw new Error('not collected');
  }
  print({times});
  child.kill();
})();
"""

NODE_CHILD = """
process.on('message', (m) => {
  if (m.op === 'f') process.send({id: m.id, result: m.args[0] + m.args[1].length});
  else if (m.op === 'echo') process.send({id: m.id, result: m.args[0]});
});
process.send({ready: ['f', 'echo']});
"""

NODE_ROUNDS = """
const {fork} = require('child_process');
const serialization = process.argv[2];
const child = fork(__dirname + '/node_child.js', [], {serialization});
let next = 0;
const waiting = new Map();
child.on('message', (m) => {
  if (m.ready) return main();
  const resolve = waiting.get(m.id);
  waiting.delete(m.id);
  resolve(m.result);
});
function call(op, ...args) {
  const id = next++;
  return new Promise((resolve) => {
    waiting.set(id, resolve);
    child.send({op, id, args});
  });
}
async function main() {
  for (let i = 0; i < 2000; ++i) await call('f', 1, 'a');
  let start = process.hrtime.bigint();
  for (let i = 0; i < ROUNDS; ++i) await call('f', 1, 'a');
  const small = Number(process.hrtime.bigint() - start) / 1e9;
  const big = 'x'.repeat(1 << 20);
  for (let i = 0; i < 20; ++i) await call('echo', big);
  start = process.hrtime.bigint();
  for (let i = 0; i < BIGS; ++i) {
    if ((await call('echo', big)).length !== big.length) throw new Error('bad echo');
  }
  const large = Number(process.hrtime.bigint() - start) / 1e9;
  console.log(JSON.stringify({small, large}));
  child.kill();
}
"""

NODE_START = """
const {fork} = require('child_process');
const times = [];
function once(i) {
  if (i === STARTS) {
    console.log(JSON.stringify({times}));
    return;
  }
  const start = process.hrtime.bigint();
  const child = fork(__dirname + '/node_child.js');
  child.once('message', () => {
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
    child.once('exit', () => once(i + 1));
    child.kill();
  });
}
once(0);
"""

NODE_IDLE = """
const {fork} = require('child_process');
const COUNT = Number(process.argv[2]);
const children = [];
let ready = 0;
for (let i = 0; i < COUNT; ++i) {
  const child = fork(__dirname + '/node_child.js');
  children.push(child);
  child.once('message', () => {
    if (++ready === COUNT) console.log('ready');
  });
}
"""


def write(directory, name, text):
    with open(os.path.join(directory, name), "w") as f:
        f.write(text)


def build_pingpong():
    os.makedirs(OUT, exist_ok=True)
    source = os.path.join(OUT, "pingpong.c")
    exe = os.path.join(OUT, "pingpong")
    with open(source, "w") as f:
        f.write(PINGPONG_C)
    subprocess.run(["cc", "-O2", source, "-o", exe], check=True)
    return exe


def run_json(command, cwd, env=None, timeout=120):
    result = subprocess.run(command, cwd=cwd, env=env, capture_output=True,
                            timeout=timeout, stdin=subprocess.DEVNULL)
    for line in result.stdout.decode().splitlines():
        start = line.find("{")
        if start >= 0:
            try:
                return json.loads(line[start:])
            except ValueError:
                continue
    raise SystemExit("%s printed no result:\n%s\n%s" %
                     (command, result.stdout.decode(), result.stderr.decode()))


def idle_children(command, cwd, count, env=None):
    """Starts command (which makes `count` idle children and then prints
    "ready") and returns (peak resident memory of the first child in MiB,
    sum of the children's Private_Dirty in MiB)."""
    proc = subprocess.Popen(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    try:
        deadline = time.monotonic() + 300
        while time.monotonic() < deadline:
            line = proc.stdout.readline().decode()
            if not line or "ready" in line:
                break
        time.sleep(0.5)
        kids = peertest.task_processes(proc.pid)
        if len(kids) != count:
            raise SystemExit("expected %d children of %s, found %d" %
                             (count, command, len(kids)))
        peak = None
        with open("/proc/%d/status" % kids[0]) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    peak = int(line.split()[1]) / 1024
        private = 0
        for kid in kids:
            with open("/proc/%d/smaps_rollup" % kid) as f:
                for line in f:
                    if line.startswith("Private_Dirty:"):
                        private += int(line.split()[1])
        return peak, private / 1024
    finally:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


def compare_walls(args):
    """Untrusted children with their walls against the same with
    --no-sandbox, in alternating rounds: the start cycle and the small
    call (pinned to one CPU), best and median of the rounds."""
    isle = os.path.abspath(args.isle)
    pin = ["taskset", "-c", str(args.cpu)]
    fill = lambda text: (text.replace("ROUNDS", str(args.rounds)).replace("BIGS", "1")
                         .replace("STARTS", str(args.starts)).replace("OPTIONS", "undefined"))
    runs = {"walls": [], "none": []}
    with tempfile.TemporaryDirectory() as scratch:
        write(scratch, "child.js", ISLE_CHILD)
        write(scratch, "rounds.js", fill(ISLE_ROUNDS))
        write(scratch, "start.js", fill(ISLE_UNTRUSTED_START))
        for _ in range(args.walls):
            for label, flags in (("walls", []), ("none", ["--no-sandbox"])):
                start = run_json([isle, "--quiet"] + flags + ["start.js"], scratch)
                small = run_json(pin + [isle, "--quiet"] + flags + ["rounds.js"], scratch)
                runs[label].append({"cycle": start["cycle"], "start": start["start"],
                                    "call": small["small"] / args.rounds * 1e6,
                                    "childCpu": small["childCpu"]})
    median = statistics.median
    print("Untrusted children, walled in against --no-sandbox, %d alternating rounds "
          "(%d starts, %d calls pinned to CPU %d each):" %
          (args.walls, args.starts, args.rounds, args.cpu))
    for key, what, unit in (("start", "start to exports in hand", "ms"),
                            ("cycle", "start, kill and exit", "ms"),
                            ("call", "small call round trip", "us"),
                            ("childCpu", "child CPU per call", "us")):
        walls = [r[key] for r in runs["walls"]]
        none = [r[key] for r in runs["none"]]
        print("  %-26s walls %7.3f %s (best %7.3f)   none %7.3f %s (best %7.3f)   "
              "walls-none %+.3f %s (%+.1f%%)" %
              (what, median(walls), unit, min(walls), median(none), unit, min(none),
               median(walls) - median(none), unit,
               100 * (median(walls) / median(none) - 1)))
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--isle", required=True)
    parser.add_argument("--rounds", type=int, default=100000)
    parser.add_argument("--bigs", type=int, default=300)
    parser.add_argument("--starts", type=int, default=20)
    parser.add_argument("--cpu", type=int, default=(os.cpu_count() or 1) - 1,
                        help="the CPU the pinned runs use")
    parser.add_argument("--idle-children", type=int, default=100,
                        help="how many idle children to add up (1000 takes a while)")
    parser.add_argument("--baseline", help="another isle to measure the small call's CPU against")
    parser.add_argument("--walls", type=int, metavar="ROUNDS",
                        help="only set untrusted children walled in against --no-sandbox: "
                             "child start and the small call, ROUNDS alternating rounds of each")
    args = parser.parse_args()
    if args.walls:
        return compare_walls(args)
    isle = os.path.abspath(args.isle)
    node_env = dict(os.environ)
    node_env.pop("NODE_EXTRA_CA_CERTS", None)
    pingpong = build_pingpong()
    pin = ["taskset", "-c", str(args.cpu)]

    def fill(text, options="undefined", count=1):
        return (text.replace("ROUNDS", str(args.rounds)).replace("BIGS", str(args.bigs))
                .replace("STARTS", str(args.starts)).replace("OPTIONS", options)
                .replace("COUNT", str(count)))

    with tempfile.TemporaryDirectory() as scratch:
        write(scratch, "child.js", ISLE_CHILD)
        write(scratch, "idle.js", "")
        write(scratch, "rounds.js", fill(ISLE_ROUNDS))
        write(scratch, "start.js", fill(ISLE_START))
        write(scratch, "start_exec.js", fill(ISLE_START, "{exec: true}"))
        write(scratch, "idle_one.js", fill(ISLE_IDLE))
        write(scratch, "idle_many.js", fill(ISLE_IDLE, count=args.idle_children))
        write(scratch, "proxies_child.js", ISLE_PROXIES_CHILD)
        write(scratch, "proxies.js", ISLE_PROXIES)
        write(scratch, "node_child.js", NODE_CHILD)
        write(scratch, "node_rounds.js", fill(NODE_ROUNDS))
        write(scratch, "node_start.js", fill(NODE_START))
        write(scratch, "node_idle.js", NODE_IDLE)

        def rounds(prefix):
            """Interleaved rounds; the best of three of each."""
            runs = {"isle": [], "json": [], "advanced": [], "c": [], "epoll": [], "pipes": [],
                    "base": []}
            for _ in range(3):
                runs["isle"].append(run_json(prefix + [isle, "rounds.js"], scratch))
                if args.baseline:
                    runs["base"].append(run_json(prefix + [os.path.abspath(args.baseline),
                                                           "rounds.js"], scratch))
                runs["json"].append(run_json(prefix + ["node", "node_rounds.js", "json"],
                                             scratch, node_env))
                runs["advanced"].append(run_json(prefix + ["node", "node_rounds.js",
                                                           "advanced"], scratch, node_env))
                runs["c"].append(float(subprocess.run(prefix + [pingpong, str(args.rounds)],
                                                      check=True, capture_output=True).stdout))
                for mode in ("epoll", "pipes"):
                    runs[mode].append(float(subprocess.run(
                        prefix + [pingpong, str(args.rounds), mode], check=True,
                        capture_output=True).stdout))
            return runs

        pinned = rounds(pin)
        unpinned = rounds([])

        start_runs = {}
        for label, command, env in (("isle", [isle, "start.js"], None),
                                    ("exec", [isle, "start_exec.js"], None),
                                    ("node", ["node", "node_start.js"], node_env)):
            start_runs[label] = run_json(command, scratch, env)

        proxies = run_json([isle, "--expose-gc", "proxies.js"], scratch, timeout=300)["times"]

        one = [idle_children([isle, "idle_one.js"], scratch, 1) for _ in range(3)]
        node_one = [idle_children(["node", "node_idle.js", "1"], scratch, 1, node_env)
                    for _ in range(3)]
        many = idle_children([isle, "idle_many.js"], scratch, args.idle_children)
        node_many = idle_children(["node", "node_idle.js", str(args.idle_children)], scratch,
                                  args.idle_children, node_env)

    def report_rounds(runs, label, goals):
        small = lambda key: args.rounds / min(r["small"] for r in runs[key])
        large = lambda key: 2 * args.bigs / min(r["large"] for r in runs[key])
        cs = lambda key: args.rounds / min(runs[key])
        isle_small = small("isle")
        print("Small call f(1, 'a') -> number, sequential round trips, %s:" % label)
        print("  isle             %9.0f /s" % isle_small)
        print("  node fork (json) %9.0f /s   isle/node      = %.2fx%s" %
              (small("json"), isle_small / small("json"), goals and " (goal >= 2.0x)" or ""))
        print("  node (advanced)  %9.0f /s   isle/node adv. = %.2fx" %
              (small("advanced"), isle_small / small("advanced")))
        print("  raw C socketpair %9.0f /s   isle/C         = %.2fx%s" %
              (cs("c"), isle_small / cs("c"), goals and " (goal >= 0.8x)" or ""))
        print("  raw C, epoll     %9.0f /s   isle/C epoll   = %.2fx (waiting as event loops do)" %
              (cs("epoll"), isle_small / cs("epoll")))
        print("  raw C, pipes     %9.0f /s   isle/C pipes   = %.2fx (epoll over two pipes, as isle's "
              "task pipe)" % (cs("pipes"), isle_small / cs("pipes")))
        cpu = lambda key, side: min(r[side] for r in runs[key])
        print("  CPU per call (user+system, best of 3): parent %.2f us, child %.2f us" %
              (cpu("isle", "parentCpu"), cpu("isle", "childCpu")))
        if runs["base"]:
            print("  baseline         parent %.2f us, child %.2f us   now/baseline = %.2fx, %.2fx "
                  "(goal <= 0.75x)" %
                  (cpu("base", "parentCpu"), cpu("base", "childCpu"),
                   cpu("isle", "parentCpu") / cpu("base", "parentCpu"),
                   cpu("isle", "childCpu") / cpu("base", "childCpu")))
        print("1 MiB string argument and result, MiB/s moved (both ways), %s:" % label)
        print("  isle             %9.0f MiB/s" % large("isle"))
        print("  node (advanced)  %9.0f MiB/s   isle/node adv. = %.2fx%s" %
              (large("advanced"), large("isle") / large("advanced"),
               goals and " (goal >= 1.6x)" or ""))
        print("  node (json)      %9.0f MiB/s   isle/node json = %.2fx" %
              (large("json"), large("isle") / large("json")))

    report_rounds(pinned, "pinned to CPU %d (the whole process tree)" % args.cpu, True)
    report_rounds(unpinned, "unpinned", False)
    median = statistics.median
    isle_start = median(start_runs["isle"]["times"])
    exec_start = median(start_runs["exec"]["times"])
    node_start = median(start_runs["node"]["times"])
    print("Child start to exports in hand, median of %d:" % args.starts)
    print("  isle %7.1f ms (parent %.1f ms, child until its script runs %.1f ms)" %
          (isle_start, median(start_runs["isle"]["parentParts"]),
           median(start_runs["isle"]["childParts"])))
    print("  node fork to first message %7.1f ms   isle/node = %.2fx (goal <= 0.25x)" %
          (node_start, isle_start / node_start))
    print("  isle with exec: true %7.1f ms (parent %.1f ms, child %.1f ms)   exec/node = %.2fx" %
          (exec_start, median(start_runs["exec"]["parentParts"]),
           median(start_runs["exec"]["childParts"]), exec_start / node_start))
    print("Collecting import proxies (two full collections, their releases sent):")
    print("  100,000 %6d ms   1,000,000 %6d ms   ratio %.1f (linear: about 10)" %
          (proxies["100000"], proxies["1000000"],
           proxies["1000000"] / max(1, proxies["100000"])))
    isle_peak = min(p for p, _ in one)
    node_peak = min(p for p, _ in node_one)
    print("Peak memory of an idle child (VmHWM), best of 3:")
    print("  isle %7.1f MiB   node %7.1f MiB   isle/node = %.2fx (goal < 0.8x)" %
          (isle_peak, node_peak, isle_peak / node_peak))
    print("Private memory (Private_Dirty) of %d idle children, summed:" % args.idle_children)
    print("  isle %7.0f MiB (%.2f each)   node %7.0f MiB (%.2f each)   isle/node = %.2fx "
          "(goal <= 0.5x)" % (many[1], many[1] / args.idle_children, node_many[1],
                              node_many[1] / args.idle_children, many[1] / node_many[1]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
