#!/usr/bin/env python3
"""A script TLS server against real clients: openssl s_client (TLS 1.3 and
1.2, a PKCS #8 and a PKCS #1 key, a protocol we refuse) and curl --cacert
fetching from a script HTTPS responder."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import peertest  # noqa: E402
from peertest import expect, fail  # noqa: E402
import tlspeer  # noqa: E402

SERVER = r"""
const CERT = $cert, KEYS = [$pkcs8, $pkcs1, $pkcs8, $pkcs8];
// What each connection, in order, is served with.
const MODES = ['echo', 'echo', 'refused', 'http'];
async function serve(socket, mode, context) {
  let text = '';
  socket.read(async data => {
    if (data === undefined) return;
    text += data;
    if (mode === 'echo' && text.endsWith('\n')) {
      print('echo', text, 'wrote', await socket.write('echo:' + text));
      await socket.shutdown();
      socket.close();
    } else if (mode === 'http' && text.includes('\r\n\r\n')) {
      print('request', text.split('\r\n')[0]);
      const body = 'hello over https\n';
      await socket.write('HTTP/1.1 200 OK\r\nContent-Length: ' + body.length +
                         '\r\nConnection: close\r\n\r\n' + body);
      await socket.shutdown();
      socket.close();
    }
  });
  try {
    await socket.startTls(context);
    print(mode, 'handshake done, peer certificate', socket.peerCertificate);
  } catch (reason) {
    print(mode, 'handshake rejected', reason);
    socket.close();
  }
}
async function main() {
  const listener = new Socket();
  await listener.bind('127.0.0.1', $port);
  let count = 0;
  listener.listen(8, async () => {
    const index = count++;
    const socket = await listener.accept();
    const context = new TlsContext();
    context.setCertificate(CERT);
    context.setPrivateKey(KEYS[index]);
    await serve(socket, MODES[index], context);
    if (count === MODES.length) listener.close();
  });
  print('listening');
}
main().catch(e => print('failed', e));
"""


def s_client(ca, port, *extra):
    return tlspeer.s_client(ca, port, *extra, data=b"hello\n")


def main(args):
    isle = args.isle
    with tlspeer.scratch_ca() as ca:
        port = tlspeer.free_port()
        text = tlspeer.script(SERVER, cert=ca.text("localhost.pem"), port=port,
                              pkcs8=ca.text("localhost.key"), pkcs1=ca.text("localhost.rsa.key"))
        server = tlspeer.start_isle(isle, ca.dir, "server.js", text)
        try:
            ready = tlspeer.read_until(server, b"listening")
            if not expect(b"listening" in ready, "server listens", ready.decode()):
                server.kill()
                print(server.communicate()[1].decode())
                return
            for label, extra, protocol in [("PKCS #8 key, TLS 1.3", [], "TLSv1.3"),
                                           ("PKCS #1 key, TLS 1.2", ["-tls1_2"], "TLSv1.2")]:
                r = s_client(ca, port, *extra)
                out = r.stdout.decode(errors="replace")
                expect("echo:hello" in out, label + ": echo", out + r.stderr.decode())
                expect("Verify return code: 0 (ok)" in out, label + ": verified", out)
                expect("Protocol  : " + protocol in out
                       or "New, " + protocol in out, label + ": protocol", out)
            r = s_client(ca, port, "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0")
            expect(r.returncode != 0 and b"echo:" not in r.stdout, "TLS 1.1 refused",
                   r.stdout.decode() + r.stderr.decode())
            r = subprocess.run(["curl", "-sS", "--cacert", ca.path("ca.pem"), "--max-time", "30",
                                "https://localhost:%d/index.html" % port],
                               capture_output=True, timeout=60)
            expect(r.returncode == 0 and r.stdout == b"hello over https\n", "curl",
                   "status %d\n%s%s" % (r.returncode, r.stdout.decode(), r.stderr.decode()))
            out, err = server.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            server.kill()
            out, err = server.communicate()
            fail("server ends", out.decode() + err.decode())
        out = tlspeer.mask(ready + out)
        err = tlspeer.mask(err)
        expected = [
            'Task> "echo" "handshake done, peer certificate" undefined',
            'Task> "echo" "hello\\n" "wrote" 11',
            'Task> "refused" "handshake rejected" "error:0A000102:SSL routines::unsupported protocol"',
            'Task> "request" "GET /index.html HTTP/1.1"',
        ]
        for line in expected:
            expect(line in out, "server output has " + line, out + err)
        expect(out.count('"echo" "hello\\n"') == 2, "server output counts", out)
        expect(server.returncode == 0 and err == "", "server status", out + err)


if __name__ == "__main__":
    peertest.run(main)
