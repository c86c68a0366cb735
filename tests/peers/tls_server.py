#!/usr/bin/env python3
"""A script TLS server against real clients: openssl s_client (TLS 1.3 and
1.2, a PKCS #8 and a PKCS #1 key, a protocol we refuse) and curl --cacert
fetching from a script HTTPS responder."""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import peertest  # noqa: E402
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


def main():
    isle = peertest.arguments().isle
    t = tlspeer.Checker()
    with tempfile.TemporaryDirectory() as scratch:
        ca = tlspeer.TestCa(scratch)
        ca.issue("localhost", "DNS:localhost,IP:127.0.0.1")
        port = tlspeer.free_port()
        text = tlspeer.script(SERVER, cert=ca.text("localhost.pem"), port=port,
                              pkcs8=ca.text("localhost.key"), pkcs1=ca.text("localhost.rsa.key"))
        server = tlspeer.start_isle(isle, scratch, "server.js", text)
        try:
            ready = tlspeer.read_until(server, b"listening")
            if not t.check("server listens", b"listening" in ready, ready.decode()):
                server.kill()
                print(server.communicate()[1].decode())
                return 1
            for label, extra, protocol in [("PKCS #8 key, TLS 1.3", [], "TLSv1.3"),
                                           ("PKCS #1 key, TLS 1.2", ["-tls1_2"], "TLSv1.2")]:
                r = s_client(ca, port, *extra)
                out = r.stdout.decode(errors="replace")
                t.check(label + ": echo", "echo:hello" in out, out + r.stderr.decode())
                t.check(label + ": verified", "Verify return code: 0 (ok)" in out, out)
                t.check(label + ": protocol", "Protocol  : " + protocol in out
                        or "New, " + protocol in out, out)
            r = s_client(ca, port, "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0")
            t.check("TLS 1.1 refused", r.returncode != 0 and b"echo:" not in r.stdout,
                    r.stdout.decode() + r.stderr.decode())
            r = subprocess.run(["curl", "-sS", "--cacert", ca.path("ca.pem"), "--max-time", "30",
                                "https://localhost:%d/index.html" % port],
                               capture_output=True, timeout=60)
            t.check("curl", r.returncode == 0 and r.stdout == b"hello over https\n",
                    "status %d\n%s%s" % (r.returncode, r.stdout.decode(), r.stderr.decode()))
            out, err = server.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            server.kill()
            out, err = server.communicate()
            t.check("server ends", False, out.decode() + err.decode())
        out = tlspeer.mask(ready + out)
        err = tlspeer.mask(err)
        expected = [
            'Task> "echo" "handshake done, peer certificate" undefined',
            'Task> "echo" "hello\\n" "wrote" 11',
            'Task> "refused" "handshake rejected" "error:0A000102:SSL routines::unsupported protocol"',
            'Task> "request" "GET /index.html HTTP/1.1"',
        ]
        for line in expected:
            t.check("server output has " + line, line in out, out + err)
        t.check("server output counts", out.count('"echo" "hello\\n"') == 2, out)
        t.check("server status", server.returncode == 0 and err == "", out + err)
    return t.finish()


if __name__ == "__main__":
    sys.exit(main())
