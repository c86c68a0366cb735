#!/usr/bin/env python3
"""Two script sockets talking TLS to each other in one task: write results,
bytes written from a Uint8Array and a view, 65536-byte delivery, peerCertificate, startTls twice, a close-notify that ends
the data but leaves the connection open, stopTls back to plain bytes, and
plain bytes arriving at a TLS socket."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import peertest  # noqa: E402
from peertest import expect  # noqa: E402
import tlspeer  # noqa: E402

SCRIPT = r"""
const CA = $ca, CERT = $cert, KEY = $key;
const serverContext = new TlsContext();
serverContext.setCertificate(CERT);
serverContext.setPrivateKey(KEY);
const clientContext = new TlsContext();
clientContext.addTrustedCertificate(CA);

// A connected pair: [server side, client side], neither reading yet.
async function pair(port) {
  const listener = new Socket();
  await listener.bind('127.0.0.1', port);
  let accepted;
  const server = new Promise(resolve => accepted = resolve);
  listener.listen(1, async () => {
    accepted(await listener.accept());
    listener.close();
  });
  const client = new Socket();
  await client.connect('localhost', port);
  return [await server, client];
}

// Collects what a socket receives; wait(n) resolves once n bytes are in,
// ended(k) once the data has ended k times.
function collector(socket) {
  const c = {text: '', largest: 0, ends: [], waiting: null, onEnd: null};
  socket.read(data => {
    if (data === undefined) {
      c.ends.push(socket.isConnected);
      if (c.onEnd) c.onEnd(c.ends.length);
      if (c.waiting && c.waiting.ends <= c.ends.length) c.waiting.resolve();
      return;
    }
    c.text += data;
    c.largest = Math.max(c.largest, data.length);
    if (c.waiting && c.text.length >= c.waiting.n) c.waiting.resolve();
  });
  c.wait = (n, ends = Infinity) => new Promise(resolve => {
    c.waiting = {n, ends, resolve};
    if (c.text.length >= n || c.ends.length >= ends) resolve();
  });
  c.ended = k => c.wait(Infinity, k);
  c.take = () => { const t = c.text; c.text = ''; return t; };
  return c;
}

const codes = text => Array.from(text, c => c.charCodeAt(0)).join(' ');

async function main() {
  const [server, client] = await pair($port);
  const fromClient = collector(server);
  const fromServer = collector(client);
  const serverUp = server.startTls(serverContext);
  const clientUp = client.startTls(clientContext);
  try { client.startTls(clientContext); } catch (e) { print('again', e.message); }
  await Promise.all([serverUp, clientUp]);
  print('certificates', client.peerCertificate === CERT, server.peerCertificate);

  print('write', await client.write('abc'), await client.write('\u00e9\u20ac'),
        await client.write('\xff'));
  await fromClient.wait(9);
  print('server got', codes(fromClient.take()));

  let big = '';
  for (let i = 0; i < 100000; ++i) big += String.fromCharCode(i % 256);
  print('big write', await server.write(big));
  await fromServer.wait(100000);
  print('big read', fromServer.take() === big, 'largest chunk', fromServer.largest);

  // Bytes through TLS: a Uint8Array of every value and a view's window.
  const all = new Uint8Array(256).map((_, i) => i);
  print('bytes write', await client.write(all), await client.write(new DataView(all.buffer, 250, 6)));
  await fromClient.wait(262);
  const got = fromClient.take();
  print('server got bytes', got.length,
        Array.from(got, c => c.charCodeAt(0)).every((c, i) => c === (i < 256 ? i : i - 6)));

  // Back to plain bytes: the client stops right after its last TLS write,
  // the server when it has read it.
  const switched = fromClient.wait(6);
  await client.write('switch');
  client.stopTls();
  print('client stopped', client.peerCertificate);
  await switched;
  print('server got', fromClient.take());
  server.stopTls();
  try { server.stopTls(); } catch (e) { print('stop again', e.message); }
  print('plain write', await server.write('plain'));
  await fromServer.wait(5);
  print('client got', fromServer.take());

  // TLS again, then the client shuts down (close-notify, then end of
  // stream): the close-notify ends the server's data, and the connection
  // still carries the server's answer.
  await Promise.all([server.startTls(serverContext), client.startTls(clientContext)]);
  print('tls again');
  let bye;
  fromClient.onEnd = count => { if (count === 1) bye = server.write('bye'); };
  await client.shutdown();
  await fromServer.wait(3);
  print('client got', fromServer.take(), 'server wrote', await bye);
  await fromClient.ended(2);
  await fromServer.ended(1);
  print('ends: server', fromClient.ends, 'client', fromServer.ends);

  // Plain bytes where a handshake is expected fail the handshake.
  const [tlsSide, plainSide] = await pair($port2);
  tlsSide.read(data => print('tls side read', data));
  const handshake = tlsSide.startTls(serverContext);
  plainSide.read(data => {});
  await plainSide.write('GET / HTTP/1.0\r\n\r\n');
  await handshake.catch(reason => print('handshake rejected', reason));
  await Promise.all([tlsSide.close(), plainSide.close()]);

  // Plain bytes on an established session fail it: the error callback gets
  // the text and the connection is closed.
  const [broken, peer] = await pair($port3);
  broken.onError(e => print('error callback', e instanceof Error, e.message));
  const fromPeer = collector(broken);
  const fromBroken = collector(peer);
  await Promise.all([broken.startTls(serverContext), peer.startTls(clientContext)]);
  peer.stopTls();
  await peer.write('not a TLS record, just text');
  await fromBroken.ended(1);
  print('broken', fromPeer.ends, broken.isConnected, 'peer', fromBroken.ends);
  await Promise.all([broken.close(), peer.close()]);
  print('sockets left', statistics.openSockets);
}
main().catch(e => print('failed', e));
"""

EXPECTED = r"""Running script socket.js
Script socket.js completed
Task> "again" "startTls with TLS already started"
Task> "certificates" true undefined
Task> "write" 3 5 1
Task> "server got" "97 98 99 195 169 226 130 172 255"
Task> "big write" 100000
Task> "big read" true "largest chunk" 65536
Task> "bytes write" 256 6
Task> "server got bytes" 262 true
Task> "client stopped" undefined
Task> "server got" "switch"
Task> "stop again" "stopTls with TLS already stopped"
Task> "plain write" 0
Task> "client got" "plain"
Task> "tls again"
Task> "client got" "bye" "server wrote" 3
Task> "ends: server" [true,false] "client" [false]
Task> "handshake rejected" "error:0A00009C:SSL routines::http request"
Task> "error callback" true "error:0A00010B:SSL routines::wrong version number"
Task> "broken" [] true "peer" [false]
Task> "sockets left" 0
"""


def main(args):
    isle = args.isle
    with tlspeer.scratch_ca() as ca:
        text = tlspeer.script(SCRIPT, ca=ca.text("ca.pem"), cert=ca.text("localhost.pem"),
                              key=ca.text("localhost.key"), port=tlspeer.free_port(),
                              port2=tlspeer.free_port(), port3=tlspeer.free_port())
        process = tlspeer.start_isle(isle, ca.dir, "socket.js", text)
        try:
            out, err = process.communicate(timeout=90)
        except subprocess.TimeoutExpired:
            process.kill()
            out, err = process.communicate()
        out, err = tlspeer.mask(out), tlspeer.mask(err)
        expect(out == EXPECTED, "output", "--- got\n%s--- expected\n%s" % (out, EXPECTED))
        expect(process.returncode == 0 and err == "", "status",
               "status %s\n%s" % (process.returncode, err))


if __name__ == "__main__":
    peertest.run(main)
