#!/usr/bin/env python3
"""npm packages installed with npm (tests/npm, pinned by its package-lock.json
and installed by scripts/setup.sh): the same scripts run by Node.js and by
isle print the same lines, through require (packages.js) and through import
(packages.mjs), from another working directory, and in an untrusted child
task whose folder holds the packages."""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import peertest  # noqa: E402

PACKAGES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "npm")

# A trusted main that has an untrusted child run the script of its app/
# folder; the child's lines reach standard output as they are.
CHILD_MAIN = r"""
const child = new Task();
child.activate();
child.execute(args[0]).then(() => child.kill(), (e) => { print('failed', e); child.kill(); });
"""


def run(command, cwd):
    proc = subprocess.run(command, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=60)
    return proc.returncode, proc.stdout.decode("utf-8", "replace"), proc.stderr.decode("utf-8", "replace")


def main(args):
    peertest.check(os.path.isdir(os.path.join(PACKAGES, "node_modules", "lodash")),
                   "tests/npm/node_modules is missing: scripts/setup.sh installs it")
    with tempfile.TemporaryDirectory() as scratch:
        app = os.path.join(scratch, "app")
        os.makedirs(app)
        for name in ("packages.js", "packages.mjs"):
            shutil.copy(os.path.join(PACKAGES, name), app)
        shutil.copytree(os.path.join(PACKAGES, "node_modules"), os.path.join(app, "node_modules"),
                        symlinks=True)
        with open(os.path.join(scratch, "child.js"), "w") as f:
            f.write(CHILD_MAIN)
        for name in ("packages.js", "packages.mjs"):
            script = os.path.abspath(os.path.join(PACKAGES, name))
            status, expected, err = run(["node", script], scratch)
            peertest.expect(status == 0 and expected.count("\n") >= 7, "node runs " + name, err)
            runs = {
                "isle " + name: ([args.isle, "--quiet", script], scratch),
                "isle " + name + " in an untrusted child":
                    ([args.isle, "--quiet", "child.js", "--", "app/" + name], scratch),
            }
            for what, (command, cwd) in runs.items():
                status, out, err = run(command, cwd)
                peertest.expect(status == 0 and out == expected and err == "", what + " prints what Node.js prints",
                                "--- status %d\n--- Node.js\n%s--- isle\n%s--- stderr\n%s" % (status, expected, out, err))


if __name__ == "__main__":
    peertest.run(main)
