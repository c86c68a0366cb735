#!/usr/bin/env python3
"""HttpServer against raw sockets: the request object, keep-alive and
pipelining (answers in order), answer framing (Content-Length, chunked,
none for 204, 304 and HEAD, the end of the connection for HTTP/1.0),
headers the server writes itself, refusals with their statuses (the
connection closed after them), OPTIONS *, 100-continue sent only when the
handler reads the body, the head, body, keep-alive and answer timeouts,
errors of handlers (500 and onError), and close()."""
import json
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "http_support"))
from harness import Client, Server, exchange  # noqa: E402

import peertest  # noqa: E402
from peertest import expect  # noqa: E402

SCRIPT = r"""
const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const server = new HttpServer({
  async onRequest(request) {
    const [path, query] = request.target.split('?');
    switch (path) {
      case '/info':
        return {headers: {'Content-Type': 'application/json'}, body: JSON.stringify({
          method: request.method, target: request.target, version: request.version,
          headers: request.headers, prototype: Object.getPrototypeOf(request.headers),
          remoteAddress: request.remoteAddress, remotePort: request.remotePort,
          body: request.body, secure: request.secure})};
      case '/delay':
        await delay(Number(query));
        return {body: 'waited ' + query};
      case '/echo': {
        const chunks = [];
        for await (const chunk of request.body) chunks.push(chunk.length);
        return {body: 'chunks ' + chunks.length + ' bytes ' + chunks.reduce((a, b) => a + b, 0)};
      }
      case '/text':
        return {body: await request.body.text()};
      case '/ignore':
        return {body: 'ignored'};
      case '/status':
        return {status: Number(query), body: 'not for every status'};
      case '/stream':
        return {body: (async function* () { yield 'one '; await delay(5); yield new Uint8Array([116, 119, 111]); })()};
      case '/reserved':
        return {headers: {'Content-Length': '999', 'Connection': 'x', 'Date': 'y', 'Transfer-Encoding': 'z',
                          'Keep-Alive': 'w', 'X-Kept': 'yes', 'Set-Cookie': ['a=1', 'b=2']}, body: 'five!'};
      case '/pairs':
        return {headers: [['X-A', '1'], ['X-A', '2'], ['X-Number', 7]], body: ''};
      case '/bad-header':
        return {headers: {'X-Bad': 'a\r\nInjected: yes'}, body: 'no'};
      case '/bad-name':
        return {headers: {'X Bad': '1'}, body: 'no'};
      case '/many-headers': {
        const headers = {};
        for (let i = 0; i < 101; ++i) headers['X-' + i] = String(i);
        return {headers, body: 'no'};
      }
      case '/throw':
        throw new Error('thrown by the handler');
      case '/not-an-object':
        return 42;
      case '/bad-body':
        return {body: {}};
      case '/utf8':
        return {body: 'caf\u00e9 \u20ac'};
      case '/never':
        return new Promise(() => {});
      case '/stall':
        return {body: (async function* () { yield 'first '; await new Promise(() => {}); })()};
    }
    return {status: 404, body: 'none'};
  },
  onError(error) { print('error', error.message); },
  maxBodySize: 1000, headTimeout: 800, bodyTimeout: 800, keepAliveTimeout: 1500, answerTimeout: 800
});
server.listen('127.0.0.1', $port).then(() => print('listening'));
"""

HOST = b"Host: a\r\n"


def get(target, extra=b"", version=b"HTTP/1.1"):
    return b"GET " + target + b" " + version + b"\r\n" + HOST + extra + b"\r\n"


def main(args):
    with Server(args.isle, SCRIPT) as server:
        port = server.port

        # The request as the handler sees it: names in lower case, repeated
        # ones joined, any name an ordinary one.
        client = Client(port)
        client.send(b"GET /info?x=1 HTTP/1.1\r\nHost: a:1\r\nX-One: 1\r\nx-one:  2 \r\nCookie: a=1\r\n"
                    b"Cookie: b=2\r\n__proto__: p\r\nConstructor: c\r\nX-High: caf\xc3\xa9\r\n\r\n")
        answer = client.answer()
        info = json.loads(answer.body)
        expect(info["method"] == "GET" and info["target"] == "/info?x=1"
               and info["version"] == "HTTP/1.1" and info["prototype"] is None
               and info["remoteAddress"] == "127.0.0.1"
               and info["remotePort"] == client.sock.getsockname()[1]
               and info["body"] is None and info["secure"] is False, "request fields", str(info))
        expect(info["headers"] == {"host": "a:1", "x-one": "1, 2", "cookie": "a=1; b=2", "__proto__": "p",
                                   "constructor": "c", "x-high": "caf\u00e9"},
               "request headers", str(info["headers"]))
        expect(answer.status == 200 and answer.header("date") is not None
               and answer.header("content-length") == str(len(answer.body)), "answer defaults", str(answer))
        # Keep-alive: the same connection serves the next request.
        client.send(get(b"/utf8"))
        answer = client.answer()
        expect(answer.body == "caf\u00e9 \u20ac".encode()
               and answer.header("content-type") == "text/plain; charset=utf-8",
               "keep-alive and UTF-8 text", str(answer))
        client.close()

        # Pipelined requests are answered in order, whichever handler is
        # done first.
        answers = exchange(port, get(b"/delay?300") + get(b"/delay?10") + get(b"/utf8"), count=3)
        expect([a.body for a in answers] == [b"waited 300", b"waited 10", "caf\u00e9 \u20ac".encode()],
               "pipelining keeps the order", str(answers))

        # A client that sends its requests and shuts its sending half gets
        # every answer, then the end of the connection.
        client = Client(port)
        client.send(get(b"/delay?200") + get(b"/utf8"))
        client.sock.shutdown(socket.SHUT_WR)
        first, second = client.answer(), client.answer()
        expect(first is not None and first.body == b"waited 200" and second is not None
               and second.status == 200 and client.ended(), "answers after the client's half-close",
               str((first, second)))

        # HTTP/1.0: closed after the answer unless asked to keep it.
        client = Client(port)
        client.send(get(b"/utf8", version=b"HTTP/1.0"))
        answer = client.answer()
        expect(answer.header("connection") == "close" and client.ended(), "HTTP/1.0 closes", str(answer))
        client = Client(port)
        client.send(get(b"/utf8", b"Connection: keep-alive\r\n", version=b"HTTP/1.0"))
        answer = client.answer()
        expect(answer.header("connection") == "keep-alive" and not client.ended(0.3),
               "HTTP/1.0 keep-alive", str(answer))
        client.close()
        client = Client(port)
        client.send(get(b"/utf8", b"Connection: close\r\n"))
        answer = client.answer()
        expect(answer.header("connection") == "close" and client.ended(), "Connection: close", str(answer))

        # Framing of answers.
        for status in (204, 304):
            client = Client(port)
            client.send(get(b"/status?%d" % status) + get(b"/utf8"))
            first, second = client.answer(), client.answer()
            expect(first.status == status and "content-length" not in first.names()
                   and "transfer-encoding" not in first.names() and second.status == 200,
                   "%d has no body" % status, str((first, second)))
            client.close()
        answer = exchange(port, get(b"/status?205"))
        expect(answer.status == 205 and answer.header("content-length") == "0",
               "205 says its body is empty", str(answer))
        client = Client(port)
        client.send(b"HEAD /utf8 HTTP/1.1\r\nHost: a\r\n\r\n" + get(b"/info"))
        first = client.answer(head=True)
        second = client.answer()
        expect(first.header("content-length") == str(len("caf\u00e9 \u20ac".encode()))
               and second.status == 200 and json.loads(second.body)["target"] == "/info",
               "HEAD: the length, no body", str((first, second)))
        client.close()
        answer = exchange(port, get(b"/stream"))
        expect(answer.header("transfer-encoding") == "chunked" and answer.body == b"one two",
               "a stream is chunked", str(answer))
        client = Client(port)
        client.send(get(b"/stream", version=b"HTTP/1.0"))
        answer = client.answer()
        expect(answer.header("transfer-encoding") is None and answer.header("content-length") is None
               and answer.body == b"one two", "a stream to HTTP/1.0 ends with the connection", str(answer))
        answer = exchange(port, get(b"/reserved"))
        expect(answer.header("content-length") == "5" and answer.body == b"five!"
               and answer.header("connection") is None and answer.header("date") != "y"
               and "transfer-encoding" not in answer.names() and "keep-alive" not in answer.names()
               and answer.header("x-kept") == "yes"
               and [v for k, v in answer.headers if k == "Set-Cookie"] == ["a=1", "b=2"],
               "the server's own headers", str(answer))
        answer = exchange(port, get(b"/pairs"))
        expect([(k, v) for k, v in answer.headers if k.startswith("X-")] ==
               [("X-A", "1"), ("X-A", "2"), ("X-Number", "7")], "headers as pairs", str(answer))
        for target in (b"/bad-header", b"/bad-name", b"/many-headers", b"/throw", b"/not-an-object",
                       b"/bad-body", b"/status?101", b"/status?600"):
            client = Client(port)
            client.send(get(target) + get(b"/utf8"))
            first, second = client.answer(), client.answer()
            expect(first.status == 500 and b"Injected" not in first.body and second and second.status == 200,
                   "%s gives 500 and the connection goes on" % target.decode(), str((first, second)))
            client.close()
        expect(server.wait_for("thrown by the handler")
               and "the status must be an integer" in server.output(),
               "errors reach onError", str(server.output()))

        # Refusals: the status, then the connection closes.
        refusals = [
            (b"GET / HTTP/1.1 extra\r\n" + HOST + b"\r\n", 400),
            (b"GET /" + b"a" * 8200 + b" HTTP/1.1\r\n" + HOST + b"\r\n", 414),
            (b"GET / HTTP/1.1\r\n" + HOST + b"X: 1\r\n" * 200 + b"\r\n", 431),
            (b"GET / HTTP/2.0\r\n" + HOST + b"\r\n", 505),
            (b"POST /echo HTTP/1.1\r\n" + HOST + b"Transfer-Encoding: gzip, chunked\r\n\r\n", 501),
            (b"GET / HTTP/1.1\r\n" + HOST + b"Expect: later\r\n\r\n", 417),
            (b"GET / HTTP/1.1\r\n\r\n", 400),
            (b"POST /echo HTTP/1.1\r\n" + HOST + b"Content-Length: 1001\r\n\r\n", 413),
            (b"POST /echo HTTP/1.1\r\n" + HOST + b"Transfer-Encoding: chunked\r\n\r\n3e9\r\n", 413),
            (b"POST /echo HTTP/1.1\r\n" + HOST + b"Transfer-Encoding: chunked\r\n\r\n5\nhello", 400),
            (b"POST /echo HTTP/1.1\r\n" + HOST + b"Content-Length: 1, 1\r\n\r\nx", 400),
        ]
        for request, status in refusals:
            client = Client(port)
            started = time.time()
            client.send(request)
            answer = client.answer()
            took = time.time() - started
            expect(answer is not None and answer.status == status and answer.header("connection") == "close"
                   and client.ended() and took < 0.5,
                   "refused with %d: %r" % (status, request[:40]), str((answer, took)))
        answer = exchange(port, b"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n")
        expect(answer.status == 200 and "GET" in answer.header("allow"), "OPTIONS *", str(answer))

        # Bodies: as chunks, whole as text, chunked uploads.
        answer = exchange(port, b"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n0123456789")
        expect(answer.body.endswith(b"bytes 10"), "a body of known length", str(answer))
        answer = exchange(port, b"POST /text HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                                b"3\r\nabc\r\n4;ext=1\r\ndefg\r\n0\r\nTrailer: x\r\n\r\n")
        expect(answer.body == b"abcdefg", "a chunked body", str(answer))
        answer = exchange(port, b"POST /ignore HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello" + get(b"/utf8"),
                          count=2)
        expect(answer[0].body == b"ignored" and answer[1].status == 200,
               "a body the handler leaves is dropped", str(answer))

        # 100 Continue when the handler reads the body, not before.
        client = Client(port)
        client.send(b"POST /text HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n")
        interim = client.answer()
        client.send(b"hello")
        final = client.answer()
        expect(interim.status == 100 and final.status == 200 and final.body == b"hello",
               "100 Continue", str((interim, final)))
        client.close()
        client = Client(port)
        client.send(b"POST /ignore HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n")
        answer = client.answer()
        expect(answer.status == 200 and answer.header("connection") == "close" and client.ended(),
               "no 100 Continue when the body is not read", str(answer))

        # Timeouts: the head, the body, the idle connection.
        client = Client(port)
        started = time.time()
        client.send(b"GET / HTTP/1.1\r\nHo")
        answer = client.answer()
        took = time.time() - started
        expect(answer is not None and answer.status == 408 and 0.6 < took < 3
               and client.ended(), "head timeout: 408", str((answer, took)))
        client = Client(port)
        client.send(b"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n01234")
        started = time.time()
        answer = client.answer()
        took = time.time() - started
        expect(answer is not None and answer.status == 408 and 0.6 < took < 3,
               "body timeout: 408", str((answer, took)))
        client = Client(port)
        client.send(get(b"/utf8"))
        client.answer()
        started = time.time()
        ended = client.ended(5)
        took = time.time() - started
        expect(ended and 1.2 < took < 3, "keep-alive timeout", str(took))

        # A handler that never answers: 504; a stream that stops giving:
        # the connection closes.
        client = Client(port)
        started = time.time()
        client.send(get(b"/never"))
        answer = client.answer()
        took = time.time() - started
        expect(answer is not None and answer.status == 504 and 0.6 < took < 3 and client.ended(),
               "answer timeout: 504", str((answer, took)))
        client = Client(port)
        client.send(get(b"/stall"))
        started = time.time()
        ended = client.ended(5)
        took = time.time() - started
        expect(ended and client.buffer == b"" and 0.6 < took < 3, "a stalled stream is cut off", str(took))

        # A client that sends its body slowly, byte by byte, is not cut
        # while each byte comes within the body timeout.
        client = Client(port)
        client.send(b"POST /text HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\n")
        for byte in b"slow":
            time.sleep(0.3)
            client.send(bytes([byte]))
        answer = client.answer()
        expect(answer.status == 200 and answer.body == b"slow", "a slow body within its timeout", str(answer))
        client.close()

    # close(): idle connections close at once, busy ones after their
    # answer, new ones are refused (a server of its own, closed by its
    # script).
    with Server(args.isle, SCRIPT.replace("print('listening'));", "print('listening')); "
                "setTimeout(() => server.close().then(() => print('closed')), 300);"),
                ends_itself=True) as server:
        idle = Client(server.port)
        idle.send(get(b"/utf8"))
        idle.answer()
        busy = Client(server.port)
        busy.send(get(b"/delay?600"))
        expect(idle.ended(3), "close(): idle connections close")
        answer = busy.answer()
        expect(answer.body == b"waited 600" and answer.header("connection") == "close" and busy.ended(),
               "close(): a busy one gets its answer, with Connection: close", str(answer))
        expect(server.wait_for("closed"), "close() resolves", str(server.output()))
        refused = False
        try:
            socket.create_connection(("127.0.0.1", server.port), timeout=2).close()
        except OSError:
            refused = True
        expect(refused, "close(): no new connections")


if __name__ == "__main__":
    peertest.run(main)
