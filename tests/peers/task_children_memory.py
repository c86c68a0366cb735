#!/usr/bin/env python3
"""Ended children are freed: a parent that starts 1,000 children (ten at a
time), calls each once and kills it, keeps its peak memory within 5 MB of
what it was after the first ten. Under the sanitizers, whose quarantine
holds freed memory for a while, the bound is larger."""
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import peertest  # noqa: E402
from peertest import check  # noqa: E402

PARENT = r"""
const COUNT = 1000;
const LANES = 10;
let started = 0;
let ended = 0;
let afterTen = 0;
async function one() {
  const child = new Task();
  child.activate();
  await child.execute('child.js');
  const remote = await child.getExports();
  if (await remote.f(1, 'a') !== 2) throw new Error('wrong answer');
  await new Promise((resolve) => {
    child.onExit = resolve;
    child.kill();
  });
  if (++ended === LANES) afterTen = statistics.maxrss;
}
async function lane() {
  while (started < COUNT) {
    ++started;
    await one();
  }
}
Promise.all(Array.from({length: LANES}, lane)).then(() => {
  const s = statistics;
  print(JSON.stringify({ended, afterTen, peak: s.maxrss, imports: s.imports,
                       exports: s.exports, promises: s.promises}));
});
"""

CHILD = "exports = {f: (n, s) => n + s.length};\n"


def main(args):
    env = dict(os.environ)
    sanitized = "ASAN_OPTIONS" in env
    bound_kib = (32 if sanitized else 5) * 1024
    if sanitized:
        # The quarantine keeps freed blocks (256 MiB by default); a small one
        # lets the bound say something.
        env["ASAN_OPTIONS"] += ":quarantine_size_mb=4:thread_local_quarantine_size_kb=64"
    with tempfile.TemporaryDirectory() as cwd:
        for name, text in (("main.js", PARENT), ("child.js", CHILD)):
            with open(os.path.join(cwd, name), "w") as f:
                f.write(text)
        result = subprocess.run([args.isle, "--quiet", "main.js"],
                                cwd=cwd, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=170)
    out = result.stdout.decode()
    figures = None
    for line in out.splitlines():
        start = line.find('"{')
        if start >= 0:
            figures = json.loads(json.loads(line[start:]))
    check(result.returncode == 0 and figures is not None, "status %d %s %s" % (
        result.returncode, out[-2000:], result.stderr.decode()[-2000:]))
    growth = figures["peak"] - figures["afterTen"]
    print("after ten %d KiB, peak %d KiB, growth %d KiB (bound %d KiB)" %
          (figures["afterTen"], figures["peak"], growth, bound_kib))
    check(figures["ended"] == 1000 and figures["exports"] == 0 and figures["promises"] == 0,
          "not every child ended cleanly %s" % figures)
    check(growth <= bound_kib, "the parent grew by %d KiB over 1,000 children" % growth)


if __name__ == "__main__":
    peertest.run(main)
