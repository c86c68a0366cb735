#!/usr/bin/env python3
"""The command line: default script, last path wins, engine options, child
mode, isle's own options (help, version, engine option list, script
arguments after "--", quiet), exit statuses, and main scripts that cannot be
loaded or compiled or that leave an exception uncaught."""
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import peertest  # noqa: E402
from peertest import fail  # noqa: E402

FILES = {
    "core/core.js": "print('default main script');\n",
    "a.js": "print('a');\n",
    "b.js": "print('b', typeof gc);\n",
    "exit3.js": "print('before exit'); exit(3); print('not reached');\n",
    "exit_default.js": "setTimeout(() => print('never'), 1000); exit();\n",
    "exit_fraction.js": "exit(2.7);\n",
    "broken.js": "print('x';\n",
    "args.js": "print(args, Array.isArray(args), typeof gc);\n"
               "const d = Object.getOwnPropertyDescriptor(globalThis, 'args');\n"
               "print(d.writable, d.enumerable, d.configurable, delete globalThis.args,"
               " typeof args);\n",
    "throws.js": "setTimeout(() => print('timers still run'), 1);\n"
                 "throw new Error('main failed');\n",
    "timer_throws.js": "setTimeout(() => { throw new Error('timer failed'); }, 1);\n",
    "caught.js": "try { throw new Error('x'); } catch (e) { print('caught'); }\n"
                 "Promise.reject(new Error('y')).catch(() => print('handled'));\n",
    "rejects.js": "Promise.reject(new Error('nobody listens'));\n",
    "quiet.js": "print(require('neighbour').name);\n"
                "const child = new Task();\n"
                "child.activate();\n"
                "child.execute('sub/child.js').then(() => child.kill());\n",
    "neighbour.js": "exports.name = 'neighbour';\n",
    "sub/child.js": "print('child', require('inner').name);\n",
    "sub/inner.js": "exports.name = 'inner';\n",
}

USAGE = r"^Usage: isle \[options\] \[script.js\] \[-- arguments...\]\n.*-e, --eval CODE.*--quiet.*Exit status.*9 for an\nunknown option"
VERSION = r"^isle \d+\.\d+\.\d+\nV8 \d+\.\d+\.\d+\S*\n$"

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
    (["missing.js"], 1, r"^Running script missing.js\n$",
     r"^Task\[@:missing.js\] Exception:\n"
     r"Error: Cannot read script missing.js \(/.*/missing.js\): no such file or directory\n$"),
    (["broken.js"], 1, r"^Running script broken.js\n$",
     r"^Failed to compile: broken.js.\nTask\[@:broken.js\] Exception:\nbroken.js:1: SyntaxError: "),
    (["--quiet", "missing.js"], 1, r"^$", r"^Task\[@:missing.js\] Exception:\n"),
    # An uncaught exception makes the status 1 once the loop is done.
    (["throws.js"], 1, r"> \"timers still run\"\n",
     r"^Task\[@:throws.js\] Exception:\nthrows.js:2: Error: main failed\n"),
    (["timer_throws.js"], 1, r"completed\n$", r"Error: timer failed\n"),
    (["caught.js"], 0, r"> \"caught\"\n.*> \"handled\"\n", r"^$"),
    (["rejects.js"], 1, r"completed\n$", r"^Task\[@:rejects.js\] Unhandled rejection:\nrejects.js:1: Error: nobody listens\n"),
    # isle's own options: nothing runs, not even the default script.
    (["--help"], 0, USAGE, r"^$"),
    (["-h", "a.js"], 0, USAGE, r"^$"),
    (["a.js", "--help", "--expose-gc"], 0, USAGE, r"^$"),
    (["--version"], 0, VERSION, r"^$"),
    (["-v"], 0, VERSION, r"^$"),
    (["--v8-options"], 0, r"^(?!.*Running script).*\n  --expose-gc ", r"^$"),
    # Arguments after "--" go to the script, also ones that look like options.
    (["args.js", "--", "a", "b", "c"], 0,
     r"> \[\"a\",\"b\",\"c\"\] true \"undefined\"\n[^\n]*> true false true true \"undefined\"\n", r"^$"),
    (["args.js", "--", "--expose-gc", "-h", "--", "x.js"], 0,
     r"^Running script args.js\n.*> \[\"--expose-gc\",\"-h\",\"--\",\"x.js\"\] true \"undefined\"\n", r"^$"),
    (["--expose-gc", "args.js", "--"], 0, r"> \[\] true \"function\"\n", r"^$"),
    (["args.js"], 0, r"> \[\] true \"undefined\"\n", r"^$"),
    (["--", "x"], 0, r"^Running script core/core.js\n", r"^$"),
    # --quiet leaves out the progress lines here and in child tasks.
    # An option neither isle nor the engine knows is refused, in any place and
    # spelling; the engine's own are taken in all of theirs.
    (["--quite", "a.js"], 9, r"^$", r"^isle: unknown option --quite \(see isle --help\)\n$"),
    (["a.js", "--quite"], 9, r"^$", r"^isle: unknown option --quite \(see isle --help\)\n$"),
    (["--no-quite", "a.js"], 9, r"^$", r"^isle: unknown option --no-quite "),
    (["-x"], 9, r"^$", r"^isle: unknown option -x "),
    (["--expose_gc", "b.js"], 0, r"> \"b\" \"function\"\n", r"^$"),
    (["--expose-gc", "--no-expose-gc", "b.js"], 0, r"> \"b\" \"undefined\"\n", r"^$"),
    (["--stack-size", "500", "--max-old-space-size=64", "b.js"], 0, r"> \"b\" ", r"^$"),
    # -e and -p: the code is the main script, named [eval]; -p writes its
    # value as console.log does, without the task prefix.
    (["-e", "print(1 + 1, args)", "--", "x"], 0, r"^Task\[@:\[eval\]\]> 2 \[\"x\"\]\n$", r"^$"),
    (["--eval", "print(typeof URL)"], 0, r"^Task\[@:\[eval\]\]> \"function\"\n$", r"^$"),
    (["-p", "6 * 7"], 0, r"^42\n$", r"^$"),
    (["-p", "'text'"], 0, r"^text\n$", r"^$"),
    (["--print", "({a: [1, {b: new Map([[1, 2]])}]})"], 0, r"^\{ a: \[ 1, \{ b: \[Map\] \} \] \}\n$", r"^$"),
    (["-p", "undefined"], 0, r"^undefined\n$", r"^$"),
    (["-e"], 9, r"^$", r"^isle: -e needs the code to run \(see isle --help\)\n$"),
    (["-e", "1", "a.js"], 9, r"^$", r"^isle: -e runs its code in place of a script; arguments for the script go after -- "),
    (["-e", "throw new Error('e failed')"], 1, r"^$",
     r"^Task\[@:\[eval\]\] Exception:\n\[eval\]:1: Error: e failed\n"),
    (["-p", "("], 1, r"^$", r"^Task\[@:\[eval\]\] Exception:\n\[eval\]:1: SyntaxError: "),
    # A second script path that names no file was meant as an argument.
    (["a.js", "x", "y"], 1, r"^Running script y\n$",
     r"^Task\[@:y\] Exception:\n.*y; arguments for the script go after --\n"),
    (["--quiet", "quiet.js"], 0,
     r"^Task\[@:quiet.js\]> \"neighbour\"\nTask\[@:sub/child.js\]> \"child\" \"inner\"\n$", r"^$"),
    (["quiet.js"], 0,
     r"^Running script quiet.js\nLooking in ./ for neighbour\nRequiring script ./neighbour.js\n"
     r"Script ./neighbour.js completed\n.*Running script sub/child.js\nLooking in sub/ for inner\n", r"^$"),
]


def run(isle, cwd, args, stdin=subprocess.DEVNULL, timeout=60):
    proc = subprocess.run([isle] + args, cwd=cwd, stdin=stdin, capture_output=True,
                          timeout=timeout)
    mask = lambda b: re.sub(r"Task\[[0-9A-F]{16}:", "Task[@:", b.decode())
    return proc.returncode, mask(proc.stdout), mask(proc.stderr)


def main(options):
    isle = options.isle
    with tempfile.TemporaryDirectory() as scratch:
        for name, text in FILES.items():
            path = os.path.join(scratch, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        for args, status, out, err in CASES:
            code, stdout, stderr = run(isle, scratch, args)
            if code != status or not re.search(out, stdout, re.S) or not re.search(err, stderr, re.S):
                fail("%s: status %d" % (args, code), "--- stdout\n%s--- stderr\n%s" % (stdout, stderr))
        # Child mode ignores any script path and waits for its parent on
        # standard input; it ends with status 0 once that pipe closes.
        for args in (["--child", "a.js"], ["a.js", "--child"]):
            proc = subprocess.Popen([isle] + args, cwd=scratch, stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                proc.wait(timeout=1)
                fail("%s: child ended before its parent's pipe closed" % args)
            except subprocess.TimeoutExpired:
                pass
            proc.stdin.close()
            code = proc.wait(timeout=60)
            stdout = proc.stdout.read().decode()
            if code != 0 or stdout != "":
                fail("%s: status %d, stdout %r" % (args, code, stdout))


if __name__ == "__main__":
    peertest.run(main)
