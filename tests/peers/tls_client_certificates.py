#!/usr/bin/env python3
"""Client certificates on a script TLS server: a context that requires one
refuses clients without a certificate or with one from an authority it does
not trust; one that requests accepts clients without; the server reads the
client's certificate as peerCertificate. Clients are openssl s_client and an
isle client presenting its certificate through its own context."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import peertest  # noqa: E402
from peertest import expect  # noqa: E402
import tlspeer  # noqa: E402

SERVER = r"""
const CLIENT = $client;
function context(mode) {
  const context = new TlsContext();
  context.setCertificate($cert);
  context.setPrivateKey($key);
  context.addTrustedCertificate($ca);
  if (mode !== null) context.verifyClientCertificates(mode);
  return context;
}
try {
  new TlsContext().verifyClientCertificates('always');
} catch (e) {
  print('bad mode:', e.name, e.message);
}
async function serve(port, mode) {
  const server = context(mode);
  const listener = new Socket();
  await listener.bind('127.0.0.1', port);
  listener.listen(16, async () => {
    const socket = await listener.accept();
    socket.read(() => {});
    try {
      await socket.startTls(server);
      const peer = socket.peerCertificate;
      await socket.write('served ' + (peer === undefined ? 'without a certificate'
        : peer === CLIENT ? 'with the client certificate' : 'with another certificate') + '\n');
      await socket.shutdown();
    } catch (e) {
      print(mode, 'refused:', e.message || e);
    }
    socket.close();
  });
}
async function isleClient(port) {
  const own = new TlsContext();
  own.addTrustedCertificate($ca);
  own.setCertificate(CLIENT);
  own.setPrivateKey($clientkey);
  const socket = new Socket();
  await socket.connect('127.0.0.1', port);
  const answer = new Promise((resolve) => socket.read((data) => resolve(data)));
  await socket.startTls(own);
  print('isle client got', await answer, 'from', socket.peerCertificate === $cert ? 'the server' : '?');
  socket.close();
}
async function main() {
  await serve($port, 'require');
  await serve($port2, 'request');
  await serve($port3, null);
  await isleClient($port);
  print('listening');
}
main().catch((e) => print('failed', e));
"""


def main(args):
    isle = args.isle
    with tlspeer.scratch_ca() as ca:
        ca.issue("client", "DNS:client", usage="clientAuth")
        os.mkdir(os.path.join(ca.dir, "other"))
        other = tlspeer.TestCa(os.path.join(ca.dir, "other"))
        other.issue("stranger", "DNS:stranger", usage="clientAuth")
        ports = [tlspeer.free_port() for _ in range(3)]
        text = tlspeer.script(SERVER, cert=ca.text("localhost.pem"), key=ca.text("localhost.key"),
                              ca=ca.text("ca.pem"), client=ca.text("client.pem"),
                              clientkey=ca.text("client.key"),
                              port=ports[0], port2=ports[1], port3=ports[2])
        server = tlspeer.start_isle(isle, ca.dir, "server.js", text)
        try:
            ready = tlspeer.read_until(server, b"listening")
            out = tlspeer.mask(ready)
            expect('Task> "bad mode:" "TypeError" "verifyClientCertificates takes '
                   "'none', 'request' or 'require'\"" in out, "bad mode refused", out)
            expect('Task> "isle client got" "served with the client '
                   'certificate\\n" "from" "the server"' in out,
                   "isle client with a certificate", out)
            if not expect(b"listening" in ready, "server listens", out):
                return
            mine = ["-cert", ca.path("client.pem"), "-key", ca.path("client.key")]
            stranger = ["-cert", other.path("stranger.pem"), "-key", other.path("stranger.key")]
            cases = [
                ("require, with a certificate", 0, mine, "served with the client certificate"),
                ("require, TLS 1.2", 0, mine + ["-tls1_2"], "served with the client certificate"),
                ("require, without", 0, [], None),
                ("require, without, TLS 1.2", 0, ["-tls1_2"], None),
                ("require, an untrusted certificate", 0, stranger, None),
                ("request, without", 1, [], "served without a certificate"),
                ("request, with a certificate", 1, mine, "served with the client certificate"),
                ("request, an untrusted certificate", 1, stranger, None),
                ("not asked, with a certificate", 2, mine, "served without a certificate"),
            ]
            for label, which, options, expected in cases:
                r = tlspeer.s_client(ca, ports[which], *options)
                got = r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")
                if expected is None:
                    expect("served" not in got, label + ": refused", got[-2000:])
                else:
                    expect(expected in got, label + ": " + expected, got[-2000:])
        finally:
            server.kill()
            out, _ = server.communicate()
        out = tlspeer.mask(out)
        expect(out.count('"require" "refused:"') == 3
               and out.count('"request" "refused:"') == 1, "server saw refusals", out)
        expect("certificate verify failed" in out
               and "peer did not return a certificate" in out, "reason names the check", out)


if __name__ == "__main__":
    peertest.run(main)
