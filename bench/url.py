#!/usr/bin/env python3
"""URL parsing: isle's URL (the URL Standard's reference implementation in
script, lib/url.js, with native shortcuts for common URLs and form-encoded
strings) against Node.js 20's (native), in one run. Prints the cost of the
first use (loading the library: isle runs it on the first read of URL), of
one parse of a typical absolute URL (the shortcut), of one with userinfo
and of one resolved against a base (the library's own parser), and of
reading URLSearchParams, as medians of several processes, with their
ratios."""
import argparse
import json
import os
import statistics
import subprocess
import tempfile

# Runs under both; the last line it writes is the figures as JSON.
SCRIPT = r"""
const clock = () => performance.now();
const out = (text) => console.log(text);
const start = clock();
const first = new URL('https://example.com/').href.length;
const load = clock() - start;
const inputs = [];
for (let i = 0; i < 1000; i++) {
  inputs.push('https://example.com:8443/api/v1/items/' + i + '?page=' + (i % 7) +
              '&sort=name#top');
}
function time(rounds, body) {
  const begin = clock();
  let sink = 0;
  for (let r = 0; r < rounds; r++) sink += body(r);
  return [(clock() - begin) * 1000 / rounds, sink];
}
// Warm-up, then the measured rounds.
time(5000, (r) => new URL(inputs[r % 1000]).pathname.length);
const [absolute] = time(ROUNDS, (r) => new URL(inputs[r % 1000]).pathname.length);
const [userinfo] = time(ROUNDS, (r) => new URL(inputs[r % 1000].replace('//', '//user@')).pathname.length);
const [relative] = time(ROUNDS, (r) => new URL('../b/' + r + '?q', inputs[r % 1000]).href.length);
const [params] = time(ROUNDS, (r) => new URLSearchParams('a=1&b=' + r + '&c=x%20y').get('c').length);
out(JSON.stringify({load, absolute, userinfo, relative, params, first}));
"""


def run(command, cwd):
    proc = subprocess.run(command, cwd=cwd, capture_output=True, text=True, timeout=120)
    if proc.returncode != 0:
        raise SystemExit("%s failed: %s" % (command, proc.stderr))
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--isle", required=True)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--rounds", type=int, default=20000)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(scratch, "url_bench.js")
        with open(path, "w") as f:
            f.write(SCRIPT.replace("ROUNDS", str(args.rounds)))
        subjects = {"isle": [os.path.abspath(args.isle), "--quiet", path],
                    "node": ["node", path]}
        results = {name: [] for name in subjects}
        for _ in range(args.runs):
            for name, command in subjects.items():
                results[name].append(run(command, scratch))
    figures = {}
    for name, runs in results.items():
        figures[name] = {key: statistics.median(r[key] for r in runs)
                         for key in ("load", "absolute", "userinfo", "relative", "params")}
    isle, node = figures["isle"], figures["node"]
    print("first use (load and first parse): isle %7.2f ms   node %7.2f ms   isle/node %6.1fx"
          % (isle["load"], node["load"], isle["load"] / node["load"]))
    for key, label in (("absolute", "absolute URL"), ("userinfo", "with userinfo"),
                       ("relative", "against a base"), ("params", "URLSearchParams")):
        print("%-16s one parse:      isle %7.2f us   node %7.2f us   isle/node %6.1fx"
              % (label, isle[key], node[key], isle[key] / node[key]))


if __name__ == "__main__":
    main()
