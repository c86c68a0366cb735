#!/usr/bin/env python3
"""The command line: default script, last path wins, engine options, child
mode, exit statuses, and a main script that cannot be loaded or compiled."""
import argparse
import os
import re
import subprocess
import sys
import tempfile

FILES = {
    "core/core.js": "print('default main script');\n",
    "a.js": "print('a');\n",
    "b.js": "print('b', typeof gc);\n",
    "exit3.js": "print('before exit'); exit(3); print('not reached');\n",
    "exit_default.js": "setTimeout(() => print('never'), 1000); exit();\n",
    "exit_fraction.js": "exit(2.7);\n",
    "broken.js": "print('x';\n",
}

# (arguments, expected status, stdout pattern, stderr pattern)
CASES = [
    ([], 0, r"^Running script core/core.js\nTask\[@:core/core.js\]> \"default main script\"\n"
            r"Script core/core.js completed\n$", r"^$"),
    (["a.js", "b.js"], 0, r"^Running script b.js\nTask\[@:b.js\]> \"b\" \"undefined\"\n", r"^$"),
    (["--expose-gc", "b.js"], 0, r"> \"b\" \"function\"\n", r"^$"),
    (["b.js", "--expose-gc"], 0, r"> \"b\" \"function\"\n", r"^$"),
    (["exit3.js"], 3, r"^Running script exit3.js\nTask\[@:exit3.js\]> \"before exit\"\n$", r"^$"),
    (["exit_default.js"], 0, r"^Running script exit_default.js\n$", r"^$"),
    (["exit_fraction.js"], 2, r"^Running script exit_fraction.js\n$", r"^$"),
    (["missing.js"], 0, r"^Running script missing.js\n$",
     r"^Task\[@:missing.js\] Exception:\n.*Error: Failed to load file: missing.js\n"),
    (["broken.js"], 0, r"^Running script broken.js\n$",
     r"^Failed to compile: broken.js.\nTask\[@:broken.js\] Exception:\nbroken.js:1: SyntaxError: "),
]


def run(isle, cwd, args, stdin=subprocess.DEVNULL, timeout=60):
    proc = subprocess.run([isle] + args, cwd=cwd, stdin=stdin, capture_output=True,
                          timeout=timeout)
    mask = lambda b: re.sub(r"Task\[[0-9A-F]{16}:", "Task[@:", b.decode())
    return proc.returncode, mask(proc.stdout), mask(proc.stderr)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--isle", required=True)
    isle = os.path.abspath(parser.parse_args().isle)
    failures = 0
    with tempfile.TemporaryDirectory() as scratch:
        for name, text in FILES.items():
            path = os.path.join(scratch, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        for args, status, out, err in CASES:
            code, stdout, stderr = run(isle, scratch, args)
            if code != status or not re.search(out, stdout, re.S) or not re.search(err, stderr, re.S):
                failures += 1
                print("FAIL %s: status %d\n--- stdout\n%s--- stderr\n%s" % (args, code, stdout, stderr))
        # Child mode ignores any script path and waits for its parent on
        # standard input; it ends with status 0 once that pipe closes.
        for args in (["--child", "a.js"], ["a.js", "--child"]):
            proc = subprocess.Popen([isle] + args, cwd=scratch, stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                proc.wait(timeout=1)
                failures += 1
                print("FAIL %s: child ended before its parent's pipe closed" % args)
            except subprocess.TimeoutExpired:
                pass
            proc.stdin.close()
            code = proc.wait(timeout=60)
            stdout = proc.stdout.read().decode()
            if code != 0 or stdout != "":
                failures += 1
                print("FAIL %s: status %d, stdout %r" % (args, code, stdout))
    total = len(CASES) + 2
    print("%d passed, %d failed" % (total - failures, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
