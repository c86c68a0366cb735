#!/usr/bin/env python3
"""isle --child driven by this script as its parent, over a socket pair on
standard input: the exact bytes of requests and answers, unknown exports,
stray answers and packet types, and the end of the child when the pipe
closes."""
import os
import socket
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import peertest  # noqa: E402
from peertest import check  # noqa: E402

HEADER = struct.Struct("<iQ")


def encode(value):
    """The value encoding, for the few kinds this test sends."""
    if value is None:
        return struct.pack("<i", 0)
    if value is True or value is False:
        return struct.pack("<iB", 2, 1 if value else 0)
    if isinstance(value, int):
        return struct.pack("<ii", 3, value)
    if isinstance(value, str):
        data = value.encode("utf-8")
        return struct.pack("<ii", 6, len(data)) + data
    if isinstance(value, list):
        return struct.pack("<ii", 7, len(value)) + b"".join(encode(v) for v in value)
    if isinstance(value, dict):
        out = struct.pack("<ii", 8, len(value))
        for k, v in value.items():
            out += encode(k) + encode(v)
        return out
    raise TypeError(value)


class Child:
    def __init__(self, isle, cwd):
        self.sock, theirs = socket.socketpair()
        self.proc = subprocess.Popen([isle, "--child"], stdin=theirs, cwd=cwd,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        theirs.close()
        self.sock.settimeout(30)
        self.buffer = b""

    def send(self, kind, payload=b""):
        self.sock.sendall(HEADER.pack(kind, len(payload)) + payload)

    def receive(self):
        while True:
            if len(self.buffer) >= 12:
                kind, length = HEADER.unpack_from(self.buffer)
                if len(self.buffer) >= 12 + length:
                    packet = self.buffer[:12 + length]
                    self.buffer = self.buffer[12 + length:]
                    return kind, packet[12:], packet
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("child closed the pipe")
            self.buffer += data


def main(args):
    with tempfile.TemporaryDirectory() as cwd:
        with open(os.path.join(cwd, "child.js"), "w") as f:
            f.write("exports = {yes: () => true, add: (a, b) => a + b, who: greeting};\n")
        child = Child(args.isle, cwd)

        # Stray input first: unknown types and answers nobody asked for.
        child.send(-1, b"junk")
        child.send(12)
        child.send(1000, b"\x00" * 100)
        child.send(0, struct.pack("<i", 99) + encode(True))
        child.send(1, b"")

        child.send(10, encode({"greeting": "hello"}))
        child.send(5, b"\x00")
        child.send(6)
        child.send(7, struct.pack("<i", 3) + encode("child.js"))
        kind, payload, _ = child.receive()
        check((kind, payload) == (0, struct.pack("<i", 3)), "execute answered with only the id")

        child.send(11, struct.pack("<i", 4))
        kind, payload, _ = child.receive()
        check(kind == 0 and payload[:4] == struct.pack("<i", 4), "getExports answered")
        expected = (struct.pack("<i", 4) + struct.pack("<ii", 8, 3) +
                    encode("yes") + struct.pack("<ii", 9, 0) +
                    encode("add") + struct.pack("<ii", 9, 1) +
                    encode("who") + encode("hello"))
        check(payload == expected, "exports encoded: %r" % payload)

        # Resolving promise 7 with true is exactly this 21-byte packet,
        # after the acknowledgement of the call.
        child.send(2, struct.pack("<ii", 7, 0) + encode([None]))
        kind, payload, _ = child.receive()
        check((kind, payload) == (4, struct.pack("<i", 0)), "acknowledged before the answer")
        _, _, packet = child.receive()
        check(packet == bytes.fromhex("00000000 0900000000000000 07000000 0200000001"),
              "answer bytes %s" % packet.hex())

        child.send(2, struct.pack("<ii", 8, 1) + encode([None, 40, 2]))
        child.receive()
        kind, payload, _ = child.receive()
        check((kind, payload) == (0, struct.pack("<i", 8) + encode(42)), "add answered 42")

        # An export the child does not have: acknowledged, then undefined.
        child.send(2, struct.pack("<ii", 9, 77) + encode([None]))
        check(child.receive()[:2] == (4, struct.pack("<i", 77)), "unknown export acknowledged")
        check(child.receive()[:2] == (0, struct.pack("<i", 9)), "unknown export answers undefined")

        # Released twice: the second release is more than we hold and the
        # export is gone after the first, so a call now is unknown.
        child.send(3, struct.pack("<i", 1))
        child.send(3, struct.pack("<i", 1))
        child.send(2, struct.pack("<ii", 10, 1) + encode([None, 1, 2]))
        child.receive()
        check(child.receive()[:2] == (0, struct.pack("<i", 10)), "released export is gone")

        child.send(9, struct.pack("<i", 11))
        kind, payload, _ = child.receive()
        check(kind == 0 and payload[:4] == struct.pack("<i", 11) and b"maxrss" in payload,
              "statistics answered")

        # The end of the pipe ends the child normally.
        child.sock.close()
        try:
            out, err = child.proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            child.proc.kill()
            check(False, "child did not end when its pipe closed")
        text = out.decode()
        check(child.proc.returncode == 0, "exit status %d, stderr %s" % (child.proc.returncode, err))
        check("child.js: That's not an export we have (exportId=77, exports = 2)" in text, text)
        check("exportId=1, exports = 1" in text, text)
        check(err == b"", "stderr: %r" % err)


if __name__ == "__main__":
    peertest.run(main)
