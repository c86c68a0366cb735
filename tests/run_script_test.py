#!/usr/bin/env python3
"""Runs build/isle on one test script in a scratch directory and compares
standard output, standard error and the exit status with the expectations.

A test is NAME.js with NAME.out beside it. Optional first-line comments in
the script:
    // args: --expose-gc          extra command-line arguments (before the path)
    // path: core/core.js         where the script is placed and how it is named
    // stdin: none                run with no standard input (default: /dev/null)
A directory NAME.d/ beside the script is copied into the scratch directory
(symbolic links as links).
In scripts and fixtures, @PORT@, @PORT2@ ... become free TCP ports.

NAME.out has sections "== stdout", "== stderr" and "== status N"; a missing
stream section means that stream must be empty. Expected lines are literal,
except that {{regex}} inside a line matches a regular expression and a line
that is exactly {{...}} matches any number of lines. The task address in
"Task[...:" is masked as "Task[@:".
"""
import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "peers", "support"))
from peertest import free_port  # noqa: E402

ADDRESS = re.compile(rb"Task\[[0-9A-F]{16}:")


def substitute(text, ports):
    def port(match):
        key = match.group(0)
        if key not in ports:
            ports[key] = str(free_port())
        return ports[key]
    return re.sub(r"@PORT\d*@", port, text)


def parse_expected(path):
    sections = {"stdout": [], "stderr": []}
    status = 0
    current = None
    with open(path, encoding="utf-8") as f:
        for line in f.read().split("\n"):
            m = re.match(r"^== (stdout|stderr|status)\s*(-?\d+)?\s*$", line)
            if m:
                if m.group(1) == "status":
                    status = int(m.group(2))
                    current = None
                else:
                    current = m.group(1)
                continue
            if current:
                sections[current].append(line)
    for key in sections:
        while sections[key] and sections[key][-1] == "":
            sections[key].pop()
    return sections, status


def line_pattern(line):
    parts = re.split(r"\{\{(.*?)\}\}", line)
    out = []
    for i, part in enumerate(parts):
        out.append(part if i % 2 else re.escape(part))
    return re.compile("^" + "".join(out) + "$")


def match_lines(expected, actual):
    """Matches with {{...}} lines as 'any number of lines'."""
    memo = {}

    def go(i, j):
        key = (i, j)
        if key in memo:
            return memo[key]
        if i == len(expected):
            result = j == len(actual)
        elif expected[i] == "{{...}}":
            result = any(go(i + 1, k) for k in range(j, len(actual) + 1))
        elif j < len(actual) and line_pattern(expected[i]).match(actual[j]):
            result = go(i + 1, j + 1)
        else:
            result = False
        memo[key] = result
        return result

    return go(0, 0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--isle", required=True)
    parser.add_argument("--case", required=True)
    parser.add_argument("--timeout", type=float, default=60)
    args = parser.parse_args()

    script = args.case
    base = script[:-3]
    with open(script, encoding="utf-8", errors="surrogateescape") as f:
        source = f.read()
    options = {}
    for line in source.split("\n"):
        m = re.match(r"^//\s*(args|path|stdin):\s*(.*)$", line)
        if not m:
            break
        options[m.group(1)] = m.group(2).strip()

    ports = {}
    scratch = tempfile.mkdtemp(prefix="isle-test-")
    try:
        fixture = base + ".d"
        if os.path.isdir(fixture):
            # Symbolic links are copied as links (a fixture may hold links
            # that lead nowhere, or to what the script makes).
            shutil.copytree(fixture, scratch, dirs_exist_ok=True, symlinks=True)
            for root, _, files in os.walk(scratch):
                for name in files:
                    p = os.path.join(root, name)
                    if os.path.islink(p):
                        continue
                    try:
                        with open(p, encoding="utf-8") as f:
                            text = f.read()
                    except UnicodeDecodeError:
                        continue
                    with open(p, "w", encoding="utf-8") as f:
                        f.write(substitute(text, ports))
        rel = options.get("path", os.path.basename(script))
        target = os.path.join(scratch, rel)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "w", encoding="utf-8", errors="surrogateescape") as f:
            f.write(substitute(source, ports))

        command = [os.path.abspath(args.isle)]
        if options.get("args"):
            command += options["args"].split()
        command.append(rel)
        try:
            proc = subprocess.run(command, cwd=scratch, stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=args.timeout)
        except subprocess.TimeoutExpired as e:
            print("TIMEOUT after %.0fs" % args.timeout)
            print("--- stdout so far\n" + (e.stdout or b"").decode("utf-8", "replace"))
            print("--- stderr so far\n" + (e.stderr or b"").decode("utf-8", "replace"))
            return 1
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    expected, status = parse_expected(base + ".out")
    ok = True
    for name, data in (("stdout", proc.stdout), ("stderr", proc.stderr)):
        text = ADDRESS.sub(b"Task[@:", data).decode("utf-8", "backslashreplace")
        for key, value in ports.items():
            text = text.replace(value, key)
        actual = text.split("\n")
        while actual and actual[-1] == "":
            actual.pop()
        if not match_lines(expected[name], actual):
            ok = False
            print("=== %s differs" % name)
            print("--- expected")
            print("\n".join(expected[name]))
            print("--- actual")
            print("\n".join(actual))
    if proc.returncode != status:
        ok = False
        print("=== status: expected %d, got %d" % (status, proc.returncode))
    if ok:
        print("ok")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
