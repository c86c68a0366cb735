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
from peertest import Failure, expect  # noqa: E402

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


def main(args):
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
            run = subprocess.run([args.isle, "main.js"], cwd=scratch,
                                 capture_output=True, stdin=subprocess.DEVNULL,
                                 timeout=60, preexec_fn=lambda: os.umask(0o022))
        except subprocess.TimeoutExpired:
            raise Failure("isle blocked")
        expect(run.returncode == 0, "status", run.stderr.decode())
        expect(run.stderr == b"", "stderr", run.stderr.decode())
        printed = [line.split("]> ", 1)[1] for line in run.stdout.decode().splitlines()
                   if "]> " in line]
        expect(printed == ["262 0 255 0", "undefined undefined", "0"], "output", repr(printed))

        def read(name):
            with open(path(name), "rb") as f:
                return f.read()

        expect(read("out.bin") == data, "copy", repr(read("out.bin")))
        expect(read("latin.txt") == b"\xe9\xff\x80", "latin", repr(read("latin.txt")))
        expect(read("utf8.txt") == "\u00e9\u20ac\U0001F600".encode("utf-8"), "utf-8",
               repr(read("utf8.txt")))
        mode = stat.S_IMODE(os.stat(path("made")).st_mode)
        expect(mode == 0o755, "directory mode", oct(mode))


if __name__ == "__main__":
    peertest.run(main)
