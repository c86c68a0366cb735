#!/usr/bin/env python3
"""HttpServer's back-pressure, end to end: a handler that does not read
its upload stops the socket being read (the client's send stalls, the
server's memory stays put), a streamed answer is pulled from its producer
only as fast as the client takes it, a client that takes nothing is cut
off by the send timeout, and a reset in the middle of a download ends the
pulling and is accounted for by the bytes the kernel took."""
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "http_support"))
from harness import Client, Server, exchange  # noqa: E402

import peertest  # noqa: E402
from peertest import expect  # noqa: E402

SCRIPT = r"""
const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
let pulled = 0;
const server = new HttpServer({
  async onRequest(request) {
    const [path, query] = request.target.split('?');
    if (path === '/upload') {
      // Takes nothing for `query` ms, then all of it.
      await delay(Number(query));
      let total = 0;
      for await (const chunk of request.body) total += chunk.length;
      return {body: 'total ' + total};
    }
    if (path === '/download') {
      const size = Number(query);
      const piece = new Uint8Array(65536).fill(120);
      return {
        headers: {'Content-Length': String(size)},
        body: (async function* () {
          for (let sent = 0; sent < size; sent += piece.length) {
            pulled += piece.length;
            yield piece;
          }
        })()
      };
    }
    if (path === '/pulled') return {body: String(pulled)};
    if (path === '/counted') return {body: server.bytesReceived + ' ' + server.bytesSent};
    return {status: 404};
  },
  onAccess(record) { print('access', record.target, record.status, record.bytes, record.complete); },
  sendTimeout: 1500, maxBodySize: 1 << 30, bodyTimeout: 20000
});
server.listen('127.0.0.1', $port).then(() => print('listening'));
"""

MIB = 1 << 20


def access_lines(server, target):
    return [line.split() for line in server.output().splitlines()
            if '"access"' in line and '"%s"' % target in line]


def pulled(port):
    return int(exchange(port, b"GET /pulled HTTP/1.1\r\nHost: a\r\n\r\n").body)


def main(args):
    with Server(args.isle, SCRIPT) as server:
        port = server.port

        # An upload the handler does not take for 2 s: the socket is not
        # read, so the client cannot send more than the kernel's buffers
        # and the body's window hold.
        size = 64 * MIB
        client = Client(port, timeout=30)
        client.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
        client.send(b"POST /upload?2000 HTTP/1.1\r\nHost: a\r\nContent-Length: %d\r\n\r\n" % size)
        sent = [0]
        block = b"u" * 65536

        def send_all():
            while sent[0] < size:
                sent[0] += client.sock.send(block[:min(len(block), size - sent[0])])
        before = server.rss()
        sender = threading.Thread(target=send_all)
        sender.start()
        time.sleep(1.5)
        stalled = sent[0]
        grown = server.rss() - before
        expect(stalled < 24 * MIB, "an unread upload stalls its client", str(stalled))
        expect(grown < 16 * MIB, "and takes no memory of the server", str(grown))
        sender.join(60)
        answer = client.answer()
        expect(answer is not None and answer.body == b"total %d" % size,
               "then the whole upload is read", str(answer))
        client.close()

        counted = exchange(port, b"GET /counted HTTP/1.1\r\nHost: a\r\n\r\n").body.split()
        expect(int(counted[0]) > 64 * MIB and int(counted[1]) > 0, "the server counts what it read and sent",
               str(counted))

        # A download read slowly: the producer is pulled only as far as the
        # client has taken, plus the kernel's buffers and the window.
        size = 256 * MIB
        client = Client(port, timeout=30)
        client.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        client.send(b"GET /download?%d HTTP/1.1\r\nHost: a\r\n\r\n" % size)
        first = b""
        while b"\r\n\r\n" not in first:
            first += client.sock.recv(65536)
        head = first.index(b"\r\n\r\n") + 4
        got = len(first) - head
        while got < 4 * MIB:
            got += len(client.sock.recv(65536))
        time.sleep(0.5)
        ahead = pulled(port) - got
        expect(ahead < 24 * MIB, "a slow client is not run ahead of", str(ahead))
        total = got
        while total < size:
            chunk = client.sock.recv(1 << 20)
            if not chunk:
                break
            total += len(chunk)
        expect(total == size, "the whole download arrives", str(total))
        client.close()
        expect(server.wait_for('"access" "/download?%d" 200' % size)
               and access_lines(server, "/download?%d" % size)[0][-1] == "true",
               "and is accounted for whole", str(server.output()[-500:]))

        # A client that takes nothing: the send timeout closes it.
        pulled_before = pulled(port)
        client = Client(port, timeout=30)
        client.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        client.send(b"GET /download?%d HTTP/1.1\r\nHost: a\r\n\r\n" % (64 * MIB))
        started = time.time()
        expect(server.wait_for('"/download?%d" 200' % (64 * MIB), 10),
               "a client that takes nothing is cut off", str(server.output()[-500:]))
        took = time.time() - started
        record = access_lines(server, "/download?%d" % (64 * MIB))[0]
        expect(1.2 < took < 6, "after the send timeout", str(took))
        expect(record[-1] == "false" and int(record[-2]) < 16 * MIB, "and accounted for as cut", str(record))
        expect(pulled(port) - pulled_before < 16 * MIB, "its producer was left alone")
        client.close()

        # A reset in the middle of a download: the pulling stops, and the
        # answer counts what the kernel took, not what was handed over.
        client = Client(port, timeout=30)
        client.send(b"GET /download?%d HTTP/1.1\r\nHost: a\r\n\r\n" % (128 * MIB))
        got = 0
        while got < 8 * MIB:
            got += len(client.sock.recv(1 << 20))
        client.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        client.sock.close()
        expect(server.wait_for('"/download?%d" 200' % (128 * MIB), 10),
               "a reset is accounted for", str(server.output()[-500:]))
        record = access_lines(server, "/download?%d" % (128 * MIB))[0]
        taken = int(record[-2])
        after_reset = pulled(port)
        time.sleep(0.3)
        expect(record[-1] == "false" and got <= taken < got + 24 * MIB,
               "as cut, by what the kernel took", str((got, record)))
        expect(pulled(port) == after_reset, "and the producer is pulled no more")


if __name__ == "__main__":
    peertest.run(main)
