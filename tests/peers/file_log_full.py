#!/usr/bin/env python3
"""A LogFile on a full disk (a small tmpfs this test mounts) holds only whole
lines: a batch the disk cuts is taken back to its last whole line, the
lines that did not fit are dropped and counted, and once there is room
again the next lines start at a line boundary; flush() keeps the same
rule. The disk needs root (mount) and is skipped with a note where mounting
is refused. A full pipe that flush() meets inside a line waits for the
reader to finish that line: the reader sees whole lines only."""
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import peertest  # noqa: E402
from peertest import Failure, expect  # noqa: E402

# Lines of many lengths (some longer than a page), written in batches of
# a few hundred lines per timer turn so that one write holds many lines
# and the disk fills inside one.
SCRIPT = r"""
let written = 0;
function line() {
  const n = written++;
  return 'line ' + n + ' ' + 'x'.repeat((n * 131) % 5000) + ' end\n';
}
const log = new LogFile('disk/log.txt');
function whenWritten(f) {
  const poll = () => (log.pending > 0 ? setTimeout(poll, 5) : f());
  setTimeout(poll, 5);
}
function fill(then) {
  if (log.dropped > 0 && written % 200 === 0 && written > 400) return whenWritten(then);
  for (let i = 0; i < 50; i++) log.write(line());
  setTimeout(() => fill(then), 1);
}
fill(() => {
  print(['full', written, log.dropped].join(' '));
  print('removed ' + File.unlinkFile('disk/filler'));
  // Room again: the next lines go in whole.
  for (let i = 0; i < 3; i++) log.write(line());
  whenWritten(() => {
    print(['after', written, log.dropped].join(' '));
    // Now more than the room at once, through flush().
    for (let i = 0; i < 400; i++) log.write(line());
    print(['flush', log.flush(), written, log.dropped].join(' '));
  });
});
"""

# Standard output as a pipe the test reads only after a while: flush()
# fills it, and what it cannot write is dropped whole.
PIPE_SCRIPT = r"""
const out = new LogFile();
let written = 0;
for (let i = 0; i < 1500; i++) {
  out.write('log ' + written + ' ' + 'y'.repeat((written * 37) % 700) + ' end\n');
  written++;
}
const all = out.flush();
console.error([all, written, out.dropped].join(' '));
"""

LINE = re.compile(rb"line (\d+) (x*) end")


def run_pipe(args, scratch):
    with open(os.path.join(scratch, "pipe.js"), "w") as f:
        f.write(PIPE_SCRIPT)
    child = subprocess.Popen([args.isle, "pipe.js"], cwd=scratch, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    time.sleep(0.3)
    try:
        out, err = child.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        child.kill()
        raise Failure("isle blocked on a full pipe")
    expect(child.returncode == 0, "pipe: status", err.decode())
    words = err.decode().split()
    if not expect(len(words) == 3, "pipe: report", err.decode()):
        return
    logged = [text for text in out.split(b"\n") if text.startswith(b"log ")]
    for text in logged:
        match = re.fullmatch(rb"log (\d+) (y*) end", text)
        if not expect(match is not None and len(match.group(2)) == (int(match.group(1)) * 37) % 700,
                      "pipe: a whole line", repr(text[:60]) + "..." + repr(text[-30:])):
            return
    expect(len(logged) + int(words[2]) == int(words[1]), "pipe: every line written or counted",
           "%d read, %s" % (len(logged), words))


def main(args):
    with tempfile.TemporaryDirectory(prefix="isle-logpipe-") as scratch:
        run_pipe(args, scratch)
    with tempfile.TemporaryDirectory(prefix="isle-logfull-") as scratch:
        disk = os.path.join(scratch, "disk")
        os.mkdir(disk)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", disk],
                                 capture_output=True)
        if mounted.returncode != 0:
            print("skipped: cannot mount a tmpfs here (%s)" % mounted.stderr.decode().strip())
            return
        try:
            run_full(args, scratch, disk)
        finally:
            subprocess.run(["umount", disk])


def run_full(args, scratch, disk):
    with open(os.path.join(disk, "filler"), "wb") as f:
        f.write(b"\0" * 16384)
    with open(os.path.join(scratch, "main.js"), "w") as f:
        f.write(SCRIPT)
    try:
        run = subprocess.run([args.isle, "main.js"], cwd=scratch, capture_output=True,
                             stdin=subprocess.DEVNULL, timeout=60)
    except subprocess.TimeoutExpired:
        raise Failure("isle blocked")
    expect(run.returncode == 0, "status", run.stderr.decode())
    expect(run.stderr == b"", "stderr", run.stderr.decode())
    printed = {}
    for text in run.stdout.decode().splitlines():
        if "]> " in text:
            words = text.split("]> ", 1)[1].strip("\"").split()
            printed[words[0]] = words[1:]
    expect(set(printed) == {"full", "removed", "after", "flush"}, "output",
           run.stdout.decode())
    with open(os.path.join(disk, "log.txt"), "rb") as f:
        data = f.read()
    expect(data.endswith(b"\n"), "the file ends with a whole line", repr(data[-80:]))
    lines = data.split(b"\n")[:-1]
    numbers = []
    for text in lines:
        match = LINE.fullmatch(text)
        if not expect(match is not None and len(match.group(2)) == (int(match.group(1)) * 131) % 5000,
                      "a whole line", repr(text[:80]) + "..." + repr(text[-40:])):
            return
        numbers.append(int(match.group(1)))
    expect(numbers == sorted(numbers), "lines in order")

    def count(key, at):
        return int(float(printed[key][at])) if key in printed else -1

    written, dropped = count("flush", 1), count("flush", 2)
    expect(count("full", 1) > 0, "lines dropped on the full disk", repr(printed))
    expect(printed.get("removed") == ["0"], "filler removed", repr(printed))
    expect(count("after", 1) == count("full", 1), "no drop once there was room", repr(printed))
    expect(printed.get("flush", [""])[0] == "false" and dropped > count("after", 1),
           "flush drops what does not fit", repr(printed))
    expect(len(numbers) + dropped == written, "every line written or counted",
           "%d in the file, %d dropped, %d written" % (len(numbers), dropped, written))
    # The three lines written after the room was made are there, whole.
    first = count("full", 0)
    expect(all(n in numbers for n in range(first, first + 3)), "lines after the room",
           repr(numbers[-10:]))


if __name__ == "__main__":
    peertest.run(main)
