#!/usr/bin/env python3
"""File contents cross byte for byte between isle and the file system as
other programs see it; special files are not read and do not block; new
directories get mode 0755."""
import os
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import peertest  # noqa: E402

SCRIPT = r"""
const input = File.readFile('in.bin');
print(input.length, input.charCodeAt(0), input.charCodeAt(255), input.charCodeAt(256));
File.writeFile('out.bin', input);
File.writeFile('latin.txt', '\u00e9\u00ff\u0080');
File.writeFile('utf8.txt', '\u00e9\u20ac\ud83d\ude00');
// A FIFO with no writer and a character device: not regular files.
print(File.readFile('fifo'), File.readFile('/dev/zero'));
print(File.makeDirectory('made'));
"""


def main():
    args = peertest.arguments()
    failures = []

    def check(name, condition, detail=""):
        if not condition:
            failures.append(name + (": " + detail if detail else ""))

    with tempfile.TemporaryDirectory(prefix="isle-file-") as scratch:
        def path(name):
            return os.path.join(scratch, name)

        data = bytes(range(256)) + b"\x00\xff\x80\r\n\x1a"
        with open(path("in.bin"), "wb") as f:
            f.write(data)
        os.mkfifo(path("fifo"))
        with open(path("main.js"), "w") as f:
            f.write(SCRIPT)
        try:
            run = subprocess.run([os.path.abspath(args.isle), "main.js"], cwd=scratch,
                                 capture_output=True, stdin=subprocess.DEVNULL,
                                 timeout=60, preexec_fn=lambda: os.umask(0o022))
        except subprocess.TimeoutExpired:
            print("FAIL isle blocked")
            return 1
        check("status", run.returncode == 0, run.stderr.decode())
        check("stderr", run.stderr == b"", run.stderr.decode())
        printed = [line.split("]> ", 1)[1] for line in run.stdout.decode().splitlines()
                   if "]> " in line]
        check("output", printed == ["262 0 255 0", "undefined undefined", "0"], repr(printed))

        def read(name):
            with open(path(name), "rb") as f:
                return f.read()

        check("copy", read("out.bin") == data, repr(read("out.bin")))
        check("latin", read("latin.txt") == b"\xe9\xff\x80", repr(read("latin.txt")))
        check("utf-8", read("utf8.txt") == "\u00e9\u20ac\U0001F600".encode("utf-8"),
              repr(read("utf8.txt")))
        mode = stat.S_IMODE(os.stat(path("made")).st_mode)
        check("directory mode", mode == 0o755, oct(mode))

    for failure in failures:
        print("FAIL", failure)
    print("ok" if not failures else "%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
