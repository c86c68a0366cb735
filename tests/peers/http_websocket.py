#!/usr/bin/env python3
"""WebSocket in HttpServer against a client written here with python's
standard library: the handshake (the accept hash, a chosen subprotocol,
extra headers, a bad key refused), text and binary messages, fragments
with a ping between them, answers to pings, UTF-8 checked as it comes
(1007), unmasked frames (1002), messages over the limit (1009, also after
inflating), permessage-deflate both ways, a handler's promise holding the
next message back, and the closing handshake from either side."""
import os
import struct
import sys
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "http_support"))
from harness import Server, WsClient, exchange  # noqa: E402

import peertest  # noqa: E402
from peertest import expect  # noqa: E402

SCRIPT = r"""
const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const server = new HttpServer({
  onRequest(request) {
    if (request.upgrade !== 'websocket') {
      return {status: 426, headers: {Upgrade: 'websocket'}, body: 'WebSocket only'};
    }
    if (request.target === '/refuse') return {status: 403, body: 'not you'};
    const offered = request.headers['sec-websocket-protocol'];
    return {
      protocol: offered ? 'chat' : undefined,
      headers: {'X-Hello': 'yes'},
      webSocket: {
        onOpen(ws) { ws.send('welcome ' + ws.protocol + ' ' + ws.readyState); },
        async onMessage(ws, message) {
          if (message === 'slow') await delay(300);
          if (message === 'close') return ws.close(4001, 'asked');
          if (message === 'big') return ws.send('x'.repeat(200000));
          if (message === 'throw') throw new Error('thrown by onMessage');
          ws.send(typeof message === 'string' ? 'echo ' + message : message);
        },
        onClose(ws, code, reason) { print('closed', code, reason); },
      },
    };
  },
  onError(error) { print('error', error.message); },
  maxMessageSize: 65536,
});
server.listen('127.0.0.1', $port).then(() => print('listening'));
"""

def deflate(data):
    compressor = zlib.compressobj(6, zlib.DEFLATED, -15)
    out = compressor.compress(data) + compressor.flush(zlib.Z_SYNC_FLUSH)
    return out[:-4]


def inflate(data):
    return zlib.decompressobj(-15).decompress(data + b"\x00\x00\xff\xff")


def main(args):
    with Server(args.isle, SCRIPT) as server:
        port = server.port

        ws = WsClient(port, b"Sec-WebSocket-Protocol: chat, other\r\n")
        expect(ws.answer.status == 101 and ws.accepted()
               and ws.answer.header("sec-websocket-protocol") == "chat"
               and ws.answer.header("x-hello") == "yes" and ws.answer.header("upgrade") == "websocket",
               "the handshake", str(ws.answer))
        expect(ws.read() == (1, b"welcome chat open", False), "onOpen's message")
        ws.send(1, b"hello")
        expect(ws.read() == (1, b"echo hello", False), "a text message")
        ws.send(2, bytes(range(256)) * 200)
        expect(ws.read() == (2, bytes(range(256)) * 200, False), "a binary message")
        ws.send(1, "caf\u00e9".encode()[:4], fin=False)
        ws.send(9, b"are you there")
        ws.send(0, "caf\u00e9".encode()[4:] + b" and more", fin=False)
        ws.send(0, b"!", fin=True)
        expect(ws.read() == (10, b"are you there", False), "a ping between fragments is answered")
        expect(ws.read() == (1, "echo caf\u00e9 and more!".encode(), False),
               "fragments, a character split between them")
        ws.send(1, b"slow")
        ws.send(1, b"after")
        started = time.time()
        first, second = ws.read(), ws.read()
        expect(first[1] == b"echo slow" and second[1] == b"echo after" and time.time() - started > 0.25,
               "a handler's promise holds the next message back", str((first, second)))
        ws.send(1, b"throw")
        ws.send(1, b"still there")
        expect(ws.read() == (1, b"echo still there", False) and server.wait_for("thrown by onMessage"),
               "a handler's error is reported, the socket goes on")
        ws.send(8, struct.pack("!H", 1000) + b"bye")
        expect(ws.close_code() == 1000 and ws.client.ended(),
               "a client's close is answered and the connection closed")
        expect(server.wait_for('"closed" 1000 "bye"'), "onClose", str(server.output()))

        # Refusals.
        for name, frames, code in (
                ("invalid UTF-8", [(1, b"caf\xc3", {})], 1007),
                ("invalid UTF-8 in a fragment", [(1, b"ok", {"fin": False}), (0, b"\xff", {})], 1007),
                ("an unmasked frame", [(1, b"hello", {"masked": False})], 1002),
                ("a continuation without a message", [(0, b"x", {})], 1002),
                ("a new message inside a fragmented one", [(1, b"a", {"fin": False}), (1, b"b", {})], 1002),
                ("an unknown opcode", [(3, b"", {})], 1002),
                ("a fragmented ping", [(9, b"", {"fin": False})], 1002),
                ("RSV1 without deflate", [(1, b"x", {"rsv1": True})], 1002),
                ("a message over the limit", [(2, b"x" * 70000, {})], 1009),
                ("fragments over the limit", [(2, b"x" * 40000, {"fin": False}), (0, b"y" * 40000, {})], 1009),
                ("a close code that may not be sent", [(8, struct.pack("!H", 1005), {})], 1002)):
            ws = WsClient(port)
            ws.read()
            for opcode, payload, options in frames:
                ws.send(opcode, payload, **options)
            expect(ws.close_code() == code and ws.client.ended(), "%s: %d" % (name, code))

        # The server closes when asked; the client answers.
        ws = WsClient(port)
        ws.read()
        ws.send(1, b"close")
        frame = ws.read()
        expect(frame[0] == 8 and frame[1] == struct.pack("!H", 4001) + b"asked",
               "the server's close", str(frame))
        ws.send(8, frame[1][:2])
        expect(ws.client.ended(), "and the connection ends after the client's answer")

        # permessage-deflate.
        ws = WsClient(port, b"Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n")
        expect(ws.answer.header("sec-websocket-extensions").startswith("permessage-deflate"),
               "permessage-deflate agreed", str(ws.answer))
        ws.read()
        text = b"compressed " * 50
        ws.send(1, deflate(text), rsv1=True)
        frame = ws.read()
        expect(frame[0] == 1 and frame[2] and inflate(frame[1]) == b"echo " + text,
               "a compressed message both ways", str(frame))
        ws.send(1, b"big")
        opcode, payload, compressed = ws.read()
        expect(compressed and inflate(payload) == b"x" * 200000 and len(payload) < 2000,
               "a large message is sent compressed", str(len(payload)))
        ws.send(1, deflate(b"\0" * (1 << 20)), rsv1=True)
        expect(ws.close_code() == 1009, "a message inflating past the limit: 1009")

        # Handshakes that are not upgrades.
        answer = exchange(port, b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
        expect(answer.status == 426, "a plain request", str(answer))
        ws = WsClient(port, target=b"/refuse")
        expect(ws.answer.status == 403, "a handler may refuse", str(ws.answer))
        answer = exchange(port, b"GET / HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: short\r\n\r\n")
        expect(answer.status == 400, "a bad key", str(answer))

    # An idle socket is pinged half-way through its idle timeout, and
    # closed at the end of it when the ping goes unanswered.
    with Server(args.isle, SCRIPT.replace("maxMessageSize: 65536,",
                                          "maxMessageSize: 65536, webSocketIdleTimeout: 1000,")) as server:
        answering = WsClient(server.port)
        silent = WsClient(server.port)
        answering.read()
        silent.read()
        started = time.time()
        frame = answering.read()
        expect(frame is not None and frame[0] == 9 and 0.3 < time.time() - started < 1.5,
               "an idle socket is pinged", str(frame))
        answering.send(10, frame[1] if frame else b"")
        expect(silent.read()[0] == 9 and silent.client.ended(3) and time.time() - started < 3,
               "and closed when it does not answer")
        answering.send(1, b"still here")
        frame = answering.read()
        while frame is not None and frame[0] == 9:
            answering.send(10, frame[1])
            frame = answering.read()
        expect(frame == (1, b"echo still here", False), "one that answers stays", str(frame))
        expect(server.wait_for('"closed" 1006'), "onClose of the silent one", server.output())


if __name__ == "__main__":
    peertest.run(main)
