#!/usr/bin/env python3
"""Child tasks against Node.js 20's child_process.fork IPC, side by side:
sequential round trips of a small call, 1 MiB strings there and back,
child start to exports in hand, and the peak memory of an idle child. The
small call is also set against a raw C ping-pong of a 40-byte message over
a socket pair (what libuv's child stdio pipes are), once blocking in read
and once waiting in epoll_wait as any event loop does."""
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

PINGPONG_C = r"""
#include <stdio.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* With a third argument, each side waits in epoll_wait before it reads, as
   an event loop does, instead of blocking in read. */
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
  int fds[2];
  char buf[40] = {0};
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 1;
  pid_t pid = fork();
  if (argc > 2) {
    struct epoll_event ev = {EPOLLIN, {0}};
    ep = epoll_create1(0);
    epoll_ctl(ep, EPOLL_CTL_ADD, pid == 0 ? fds[1] : fds[0], &ev);
  }
  if (pid == 0) {
    close(fds[0]);
    for (int i = 0; i < count; ++i) {
      full(fds[1], buf, 40, 1);
      full(fds[1], buf, 40, 0);
    }
    _exit(0);
  }
  close(fds[1]);
  struct timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  for (int i = 0; i < count; ++i) {
    full(fds[0], buf, 40, 0);
    full(fds[0], buf, 40, 1);
  }
  clock_gettime(CLOCK_MONOTONIC, &b);
  waitpid(pid, NULL, 0);
  printf("%f\n", (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9);
  return 0;
}
"""

ISLE_CHILD = """
exports = {
  f: (n, s) => n + s.length,
  echo: (s) => s,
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
  let start = Date.now();
  for (let i = 0; i < ROUNDS; ++i) await f(1, 'a');
  const small = (Date.now() - start) / 1000;
  const big = 'x'.repeat(1 << 20);
  for (let i = 0; i < 20; ++i) await echo(big);
  start = Date.now();
  for (let i = 0; i < BIGS; ++i) {
    if ((await echo(big)).length !== big.length) throw new Error('bad echo');
  }
  const large = (Date.now() - start) / 1000;
  print({small, large});
  child.kill();
})();
"""

ISLE_START = """
const times = [];
function once(i) {
  if (i === STARTS) {
    print({times});
    return;
  }
  const start = Date.now();
  const child = new Task();
  child.trusted = true;
  child.activate();
  child.execute('child.js').then(() => child.getExports()).then((exports) => {
    times.push(Date.now() - start);
    child.onExit = () => once(i + 1);
    child.kill();
  });
}
once(0);
"""

ISLE_IDLE = """
const child = new Task();
child.activate();
child.execute('idle.js').then(() => child.statistics()).then(() => print('ready'));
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
const child = fork(__dirname + '/node_child.js');
child.once('message', () => console.log('ready'));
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


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def idle_child_memory(command, cwd, env=None):
    """Peak resident memory (VmHWM, MiB) of the one child the command
    starts, once the parent says it is ready."""
    proc = subprocess.Popen(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            line = proc.stdout.readline().decode()
            if not line or "ready" in line:
                break
        time.sleep(0.3)
        kids = children_of(proc.pid)
        if len(kids) != 1:
            raise SystemExit("expected one child of %s, found %s" % (command, kids))
        with open("/proc/%d/status" % kids[0]) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
        raise SystemExit("no VmHWM")
    finally:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--isle", required=True)
    parser.add_argument("--rounds", type=int, default=40000)
    parser.add_argument("--bigs", type=int, default=300)
    parser.add_argument("--starts", type=int, default=20)
    args = parser.parse_args()
    isle = os.path.abspath(args.isle)
    node_env = dict(os.environ)
    node_env.pop("NODE_EXTRA_CA_CERTS", None)
    pingpong = build_pingpong()

    def fill(text):
        return (text.replace("ROUNDS", str(args.rounds)).replace("BIGS", str(args.bigs))
                .replace("STARTS", str(args.starts)))

    with tempfile.TemporaryDirectory() as scratch:
        write(scratch, "child.js", ISLE_CHILD)
        write(scratch, "idle.js", "")
        write(scratch, "rounds.js", fill(ISLE_ROUNDS))
        write(scratch, "start.js", fill(ISLE_START))
        write(scratch, "idle_parent.js", ISLE_IDLE)
        write(scratch, "node_child.js", NODE_CHILD)
        write(scratch, "node_rounds.js", fill(NODE_ROUNDS))
        write(scratch, "node_start.js", fill(NODE_START))
        write(scratch, "node_idle.js", NODE_IDLE)

        # Interleaved, best of three, so neither side gets a quieter machine.
        isle_runs, json_runs, advanced_runs, c_runs, epoll_runs = [], [], [], [], []
        for _ in range(3):
            isle_runs.append(run_json([isle, "rounds.js"], scratch))
            json_runs.append(run_json(["node", "node_rounds.js", "json"], scratch, node_env))
            advanced_runs.append(run_json(["node", "node_rounds.js", "advanced"], scratch,
                                          node_env))
            c_runs.append(float(subprocess.run([pingpong, str(args.rounds)], check=True,
                                               capture_output=True).stdout))
            epoll_runs.append(float(subprocess.run([pingpong, str(args.rounds), "epoll"],
                                                   check=True, capture_output=True).stdout))
        small = lambda runs: args.rounds / min(r["small"] for r in runs)
        large = lambda runs: 2 * args.bigs / min(r["large"] for r in runs)
        isle_small, json_small, adv_small = small(isle_runs), small(json_runs), small(advanced_runs)
        c_small = args.rounds / min(c_runs)
        epoll_small = args.rounds / min(epoll_runs)
        isle_large, json_large, adv_large = large(isle_runs), large(json_runs), large(advanced_runs)

        isle_start = run_json([isle, "start.js"], scratch)["times"]
        node_start = run_json(["node", "node_start.js"], scratch, node_env)["times"]
        isle_start_ms = statistics.median(isle_start)
        node_start_ms = statistics.median(node_start)

        isle_memory = min(idle_child_memory([isle, "idle_parent.js"], scratch) for _ in range(3))
        node_memory = min(idle_child_memory(["node", "node_idle.js"], scratch, node_env)
                          for _ in range(3))

    print("Small call f(1, 'a') -> number, sequential round trips:")
    print("  isle             %9.0f /s" % isle_small)
    print("  node fork (json) %9.0f /s   isle/node      = %.2fx (goal >= 2.0x)" %
          (json_small, isle_small / json_small))
    print("  node (advanced)  %9.0f /s   isle/node adv. = %.2fx" %
          (adv_small, isle_small / adv_small))
    print("  raw C socketpair %9.0f /s   isle/C         = %.2fx (goal >= 0.6x)" %
          (c_small, isle_small / c_small))
    print("  raw C, epoll     %9.0f /s   isle/C epoll   = %.2fx (waiting as event loops do)" %
          (epoll_small, isle_small / epoll_small))
    print("1 MiB string argument and result, MiB/s moved (both ways):")
    print("  isle             %9.0f MiB/s" % isle_large)
    print("  node (advanced)  %9.0f MiB/s   isle/node adv. = %.2fx (goal >= 1.5x)" %
          (adv_large, isle_large / adv_large))
    print("  node (json)      %9.0f MiB/s   isle/node json = %.2fx" %
          (json_large, isle_large / json_large))
    print("Child start to exports in hand, median of %d:" % args.starts)
    print("  isle %7.1f ms   node fork to first message %7.1f ms   isle/node = %.2fx "
          "(goal <= 1.0x)" % (isle_start_ms, node_start_ms, isle_start_ms / node_start_ms))
    print("Peak memory of an idle child (VmHWM), best of 3:")
    print("  isle %7.1f MiB   node %7.1f MiB   isle/node = %.2fx (goal < 0.8x)" %
          (isle_memory, node_memory, isle_memory / node_memory))
    return 0


if __name__ == "__main__":
    sys.exit(main())
