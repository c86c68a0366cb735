#!/usr/bin/env python3
"""HttpServer over TLS and behind balancers: curl over HTTPS (one
connection for several requests, an upload and a download), a client's
close-notify answered with the server's before the connection closes, a
failed handshake that leaves the server serving, WebSocket over TLS, and
the PROXY protocol, versions 1 and 2, from the addresses allowed to send
it (plain, under TLS, and from HAProxy's send-proxy-v2): the client's
address reaches the handler; a connection from such an address without a
header is closed, and from any other address a PROXY line is only a bad
request."""
import hashlib
import os
import socket
import ssl
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "http_support"))
from harness import Client, Server, WsClient, free_port  # noqa: E402

import peertest  # noqa: E402
from peertest import expect  # noqa: E402
from servers import Haproxy  # noqa: E402
from tlspeer import TestCa  # noqa: E402

SCRIPT = r"""
const context = new TlsContext();
context.setCertificate(File.readFile('server.pem'));
context.setPrivateKey(File.readFile('server.key'));
async function onRequest(request) {
  if (request.upgrade === 'websocket') {
    return {webSocket: {onMessage(ws, message) { ws.send('secure ' + message); }}};
  }
  if (request.target === '/upload') {
    const bytes = await request.body.bytes();
    return {body: 'got ' + bytes.length};
  }
  if (request.target === '/file') return HttpServer.file('big.bin', request);
  return {body: request.secure + ' ' + request.remoteAddress + ' ' + request.remotePort + ' ' + request.target};
}
const servers = [
  new HttpServer({onRequest, tls: context, proxyAddresses: ['10.9.9.9'], maxBodySize: 1 << 26}),
  new HttpServer({onRequest, proxyAddresses: ['127.0.0.1']}),
  new HttpServer({onRequest, proxyAddresses: ['10.9.9.9']}),
  new HttpServer({onRequest, tls: context, proxyAddresses: ['127.0.0.1']}),
];
Promise.all(servers.map((s, i) => s.listen('127.0.0.1', $ports[i]))).then(() => print('listening'));
"""


def v2_header(source, source_port):
    body = socket.inet_aton(source) + socket.inet_aton("10.0.0.1") + struct.pack("!HH", source_port, 80)
    return b"\r\n\r\n\x00\r\nQUIT\n" + bytes([0x21, 0x11]) + struct.pack("!H", len(body)) + body


def main(args):
    scratch = tempfile.mkdtemp(prefix="isle-http-tls-")
    ca = TestCa(scratch)
    ca.issue("server", "DNS:localhost,IP:127.0.0.1")
    big = os.urandom(8 << 20)
    ports = [free_port() for _ in range(4)]
    files = {"server.pem": ca.text("server.pem").encode(), "server.key": ca.text("server.key").encode(),
             "big.bin": big}
    with Server(args.isle, SCRIPT, files=files, ports=ports) as server:
        tls_port, proxy_port, other_port, tls_proxy_port = ports
        base = "https://localhost:%d" % tls_port
        curl = ["curl", "-sS", "--max-time", "30", "--cacert", ca.path("ca.pem")]

        result = subprocess.run(curl + ["-w", " %{num_connects}\\n", base + "/one", base + "/two"],
                                capture_output=True, text=True, timeout=60)
        lines = result.stdout.splitlines()
        expect(len(lines) == 2 and lines[0].startswith("true 127.0.0.1 ") and lines[0].endswith("/one 1")
               and lines[1].endswith("/two 0"), "HTTPS, two requests on one connection", str(result))
        upload = os.path.join(scratch, "upload.bin")
        with open(upload, "wb") as f:
            f.write(big)
        result = subprocess.run(curl + ["--data-binary", "@" + upload, base + "/upload"],
                                capture_output=True, text=True, timeout=60)
        expect(result.stdout == "got %d" % len(big), "an upload over TLS", str(result))
        result = subprocess.run(curl + [base + "/file"], capture_output=True, timeout=60)
        expect(hashlib.sha256(result.stdout).digest() == hashlib.sha256(big).digest(),
               "a file over TLS", str(len(result.stdout)))

        # The client's close-notify: the server answers with its own, then
        # closes.
        context = ssl.create_default_context(cafile=ca.path("ca.pem"))
        raw = socket.create_connection(("127.0.0.1", tls_port), timeout=10)
        secure = context.wrap_socket(raw, server_hostname="localhost")
        secure.sendall(b"GET /notify HTTP/1.1\r\nHost: a\r\n\r\n")
        data = b""
        while not data.endswith(b"/notify"):
            data += secure.recv(4096)
        try:
            plain = secure.unwrap()
            plain.settimeout(5)
            closed = plain.recv(1) == b""
        except (OSError, ssl.SSLError) as e:
            closed = e
        expect(closed is True, "close-notify is answered and the connection closed", str(closed))

        # WebSocket over TLS.
        raw = socket.create_connection(("127.0.0.1", tls_port), timeout=10)
        secure = context.wrap_socket(raw, server_hostname="localhost")
        ws = WsClient(None, client=Client(None, sock=secure))
        ws.send(1, b"hello")
        expect(ws.answer.status == 101 and ws.accepted() and ws.read() == (1, b"secure hello", False),
               "WebSocket over TLS", str(ws.answer))
        secure.close()

        # Plain bytes to the TLS port fail the handshake; the next client is
        # served.
        client = Client(tls_port)
        client.send(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
        expect(client.ended(), "a failed handshake closes its connection")
        result = subprocess.run(curl + [base + "/after"], capture_output=True, text=True, timeout=60)
        expect(result.stdout.endswith("/after"), "and the server goes on", str(result))

        # PROXY headers from a balancer's address.
        for name, header in (("v1", b"PROXY TCP4 203.0.113.7 10.0.0.1 4242 80\r\n"),
                             ("v2", v2_header("203.0.113.7", 4242))):
            client = Client(proxy_port)
            client.send(header + b"GET /p HTTP/1.1\r\nHost: a\r\n\r\nGET /q HTTP/1.1\r\nHost: a\r\n\r\n")
            first, second = client.answer(), client.answer()
            expect(first.body == b"false 203.0.113.7 4242 /p" and second.body == b"false 203.0.113.7 4242 /q",
                   "PROXY %s gives the client's address" % name, str((first, second)))
            client.close()
        client = Client(proxy_port)
        client.send(b"PROXY UNKNOWN\r\nGET /u HTTP/1.1\r\nHost: a\r\n\r\n")
        answer = client.answer()
        expect(answer.body.startswith(b"false 127.0.0.1 "),
               "PROXY UNKNOWN keeps the connection's own address", str(answer))
        client = Client(proxy_port)
        client.send(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
        expect(client.ended() and client.buffer == b"", "a balancer's connection without a header is closed")
        client = Client(other_port)
        client.send(b"PROXY TCP4 203.0.113.7 10.0.0.1 4242 80\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n")
        answer = client.answer()
        expect(answer.status == 400, "from anyone else a PROXY line is a bad request", str(answer))

        # PROXY before TLS.
        raw = socket.create_connection(("127.0.0.1", tls_proxy_port), timeout=10)
        raw.sendall(v2_header("198.51.100.2", 5151))
        secure = context.wrap_socket(raw, server_hostname="localhost")
        secure.sendall(b"GET /t HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
        data = b""
        while True:
            chunk = secure.recv(4096)
            if not chunk:
                break
            data += chunk
        expect(data.endswith(b"true 198.51.100.2 5151 /t"), "PROXY, then TLS", str(data))
        secure.close()

        # HAProxy in front, sending version 2.
        with Haproxy([("127.0.0.1", proxy_port)], proxy="v2", check_path=None) as balancer:
            client = Client(balancer.port)
            client.send(b"GET /via HTTP/1.1\r\nHost: a\r\n\r\n")
            answer = client.answer()
            expect(answer.body == b"false 127.0.0.1 %d /via"
                   % client.sock.getsockname()[1], "through HAProxy's send-proxy-v2", str(answer))
            client.close()


if __name__ == "__main__":
    peertest.run(main)
