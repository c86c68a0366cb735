#!/usr/bin/env python3
"""require of a generated tree of 200 CommonJS modules (relative names across
folders, index files, JSON, packages in node_modules with a package.json
main), isle against Node.js 20, interleaved in one run. The cost of the tree
is each runtime's median wall time with the tree less its median on an empty
script, so start-up does not count. Prints both and the ratio."""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

MODULES = 200
PACKAGES = 10
FOLDERS = 19

BODY = """'use strict';
%(requires)s
const table = %(table)s;
function work(n) {
  let sum = 0;
  for (let i = 0; i < n; i++) sum += (i * %(id)d) %% 7;
  return sum;
}
class Item%(id)d {
  constructor(name) { this.name = name; this.created = %(id)d; }
  get label() { return this.name + ':' + this.created; }
  static of(names) { return names.map((n) => new Item%(id)d(n)); }
}
module.exports = {
  id: %(id)d,
  total: children.reduce((sum, child) => sum + child.total, 1),
  work, Item: Item%(id)d, table,
  describe() { return 'module ' + this.id + ' with ' + children.length + ' children'; },
};
"""


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def place(index):
    """The path of module index below the tree, without the extension."""
    if index == 0:
        return "index"
    if index <= PACKAGES:
        return "node_modules/pkg%d/lib/main" % index
    folder = (index - PACKAGES) % FOLDERS
    return "f%d/m%d" % (folder, index)


def generate(root):
    """Module i requires modules 3i+1 .. 3i+3 (a tree of MODULES), by the name
    Node.js users would write: a package name, a relative path, a folder."""
    for index in range(MODULES):
        here = os.path.dirname(os.path.join(root, place(index)))
        requires = []
        for child in range(3 * index + 1, min(3 * index + 4, MODULES)):
            if child <= PACKAGES:
                requires.append("require('pkg%d')" % child)
            else:
                target = os.path.relpath(os.path.join(root, place(child)), here)
                requires.append("require('%s')" % (target if target.startswith(".") else "./" + target))
        table = json.dumps({"k%d" % k: [k, str(k) * 3, k % 2 == 0] for k in range(12)})
        text = BODY % {"requires": "const children = [%s];" % ", ".join(requires),
                       "table": table, "id": index}
        write(os.path.join(root, place(index) + ".js"), text)
        if 0 < index <= PACKAGES:
            write(os.path.join(root, "node_modules/pkg%d/package.json" % index),
                  json.dumps({"name": "pkg%d" % index, "main": "lib/main.js"}))
    write(os.path.join(root, "settings.json"), json.dumps({"modules": MODULES}))
    write(os.path.join(root, "main.js"),
          "const tree = require('./index');\n"
          "const settings = require('./settings.json');\n"
          "if (tree.total !== settings.modules) throw new Error('tree of ' + tree.total);\n")
    write(os.path.join(root, "empty.js"), "")


def measure(command, cwd):
    start = time.perf_counter()
    proc = subprocess.run(command, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True)
    elapsed = (time.perf_counter() - start) * 1000
    if proc.returncode != 0:
        raise SystemExit("%s failed: %s" % (command, proc.stderr.decode()))
    return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--isle", required=True)
    parser.add_argument("--runs", type=int, default=30)
    args = parser.parse_args()
    isle = os.path.abspath(args.isle)
    with tempfile.TemporaryDirectory() as scratch:
        generate(scratch)
        subjects = {
            "isle": lambda script: [isle, "--quiet", script],
            "node": lambda script: ["node", script],
        }
        times = {(name, script): [] for name in subjects for script in ("main.js", "empty.js")}
        for (name, script) in times:
            measure(subjects[name](script), scratch)  # warm the page cache
        for _ in range(args.runs):
            for (name, script), runs in times.items():
                runs.append(measure(subjects[name](script), scratch))
    med = {key: statistics.median(runs) for key, runs in times.items()}
    cost = {}
    for name in subjects:
        cost[name] = med[(name, "main.js")] - med[(name, "empty.js")]
        print("%-5s %d modules %6.1f ms (run %6.1f ms, empty script %6.1f ms)" % (
            name, MODULES, cost[name], med[(name, "main.js")], med[(name, "empty.js")]))
    print("isle / node require of the tree  %.2fx (goal <= 1.00x)" % (cost["isle"] / cost["node"]))


if __name__ == "__main__":
    sys.exit(main())
