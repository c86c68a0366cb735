#!/usr/bin/env python3
"""The TLS policy against openssl s_client: TLS 1.2 with only ECDHE and AEAD
suites (CBC and static RSA refused), the server's own order deciding, TLS 1.3
with its default suites; and a key that does not match its certificate
refused by the context before any handshake, whichever of the two comes
second, leaving the context as it was."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import peertest  # noqa: E402
from peertest import expect  # noqa: E402
import tlspeer  # noqa: E402

SERVER = r"""
function attempt(what, action) {
  try {
    action();
    print(what, 'accepted');
  } catch (e) {
    print(what, 'refused:', e.message);
  }
}
const context = new TlsContext();
attempt('key before certificate', () => context.setPrivateKey($key));
attempt('mismatched certificate', () => context.setCertificate($other));
attempt('matching certificate', () => context.setCertificate($cert));
attempt('mismatched key', () => context.setPrivateKey($otherkey));
const fresh = new TlsContext();
fresh.setCertificate($other);
attempt('other key with its certificate', () => fresh.setPrivateKey($otherkey));
attempt('first key after the other pair', () => fresh.setPrivateKey($key));

async function main() {
  const listener = new Socket();
  await listener.bind('127.0.0.1', $port);
  listener.listen(16, async () => {
    const socket = await listener.accept();
    socket.read(() => {});
    try {
      await socket.startTls(context);
      await socket.write('served\n');
      await socket.shutdown();
    } catch (e) {
    }
    socket.close();
  });
  print('listening');
}
main().catch((e) => print('failed', e));
"""


def s_client(ca, port, *extra):
    r = tlspeer.s_client(ca, port, *extra)
    return r.returncode, r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")


def cipher_of(out):
    for line in out.splitlines():
        line = line.strip()
        if line.startswith("Cipher    :") or line.startswith("Cipher is "):
            return line.split()[-1]
    return None


def main(args):
    isle = args.isle
    with tlspeer.scratch_ca() as ca:
        ca.issue("other", "DNS:other")
        port = tlspeer.free_port()
        text = tlspeer.script(SERVER, cert=ca.text("localhost.pem"), key=ca.text("localhost.key"),
                              other=ca.text("other.pem"), otherkey=ca.text("other.rsa.key"),
                              port=port)
        server = tlspeer.start_isle(isle, ca.dir, "server.js", text)
        try:
            ready = tlspeer.read_until(server, b"listening")
            out = tlspeer.mask(ready)
            refused = '"refused:" "private key does not match the certificate"'
            for line in ['"key before certificate" "accepted"',
                         '"mismatched certificate" ' + refused,
                         '"matching certificate" "accepted"',
                         '"mismatched key" ' + refused,
                         '"other key with its certificate" "accepted"',
                         '"first key after the other pair" ' + refused]:
                expect('Task> ' + line in out, "context: " + line, out)
            if not expect(b"listening" in ready, "server listens", out):
                return
            # (label, s_client options, expected cipher or None when refused)
            cases = [
                ("TLS 1.2 ECDHE-RSA-AES128-GCM", ["-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"],
                 "ECDHE-RSA-AES128-GCM-SHA256"),
                ("TLS 1.2 ECDHE-RSA-AES256-GCM", ["-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"],
                 "ECDHE-RSA-AES256-GCM-SHA384"),
                ("TLS 1.2 ECDHE-RSA-CHACHA20", ["-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"],
                 "ECDHE-RSA-CHACHA20-POLY1305"),
                ("TLS 1.2 static RSA with CBC", ["-tls1_2", "-cipher", "AES128-SHA"], None),
                ("TLS 1.2 static RSA with GCM", ["-tls1_2", "-cipher", "AES256-GCM-SHA384"], None),
                ("TLS 1.2 ECDHE with CBC", ["-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES256-SHA"], None),
                ("TLS 1.2 DHE with GCM", ["-tls1_2", "-cipher", "DHE-RSA-AES128-GCM-SHA256"], None),
                # The server's order wins over the client's.
                ("TLS 1.2 server order", ["-tls1_2", "-cipher",
                                          "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
                                          "ECDHE-RSA-AES128-GCM-SHA256"], "ECDHE-RSA-AES128-GCM-SHA256"),
                ("TLS 1.3 default", ["-tls1_3"], "TLS_AES_256_GCM_SHA384"),
                ("TLS 1.3 CHACHA20", ["-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"],
                 "TLS_CHACHA20_POLY1305_SHA256"),
            ]
            for label, options, expected in cases:
                code, out = s_client(ca, port, *options)
                if expected is None:
                    expect(code != 0 and "served" not in out, label + " refused", out[-2000:])
                else:
                    expect(code == 0 and "served" in out and cipher_of(out) == expected,
                           label + " accepted", "cipher %s\n%s" % (cipher_of(out), out[-2000:]))
        finally:
            server.kill()
            server.communicate()


if __name__ == "__main__":
    peertest.run(main)
