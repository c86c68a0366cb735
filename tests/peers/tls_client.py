#!/usr/bin/env python3
"""A script TLS client against openssl s_server: it verifies the server
against a root given with addTrustedCertificate (by name and by address, over
TLS 1.3 and 1.2), and fails without that root and with a wrong name."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import peertest  # noqa: E402
from peertest import expect  # noqa: E402
import tlspeer  # noqa: E402

CLIENT = r"""
const CA = $ca, CERT = $cert;
async function attempt(label, host, port, context) {
  const socket = new Socket();
  await socket.connect(host, port);
  let received = '';
  let lineDone;
  const line = new Promise(resolve => lineDone = resolve);
  socket.read(data => {
    if (data !== undefined) received += data;
    if (data === undefined || received.includes('\n')) lineDone();
  });
  try {
    await (context === undefined ? socket.startTls() : socket.startTls(context));
  } catch (reason) {
    print(label, 'rejected', reason);
    await socket.close();
    return;
  }
  print(label, 'connected', socket.peerCertificate === CERT);
  print(label, 'wrote', await socket.write('hello\n'));
  await line;
  print(label, 'received', received);
  await socket.shutdown();
  await socket.close();
}
async function main() {
  const trusted = new TlsContext();
  trusted.addTrustedCertificate(CA);
  await attempt('name', 'localhost', $port, trusted);
  await attempt('address', '127.0.0.1', $port, trusted);
  await attempt('no root', 'localhost', $port, undefined);
  await attempt('wrong name', 'localhost', $wrongPort, trusted);
  await attempt('tls 1.2', 'localhost', $tls12Port, trusted);
}
async function systemRootsOnly() {
  // Run with the test CA as the system's root store.
  await attempt('system roots', 'localhost', $port, undefined);
  await attempt('system roots, own context', '127.0.0.1', $port, new TlsContext());
}
($systemRoots ? systemRootsOnly() : main()).catch(e => print('failed', e));
"""

EXPECTED = """Running script client.js
Script client.js completed
Task> "name" "connected" true
Task> "name" "wrote" 6
Task> "name" "received" "olleh\\n"
Task> "address" "connected" true
Task> "address" "wrote" 6
Task> "address" "received" "olleh\\n"
Task> "no root" "rejected" "certificate verify failed: unable to get local issuer certificate"
Task> "wrong name" "rejected" "certificate verify failed: hostname mismatch"
Task> "tls 1.2" "connected" true
Task> "tls 1.2" "wrote" 6
Task> "tls 1.2" "received" "olleh\\n"
"""

EXPECTED_SYSTEM = """Running script client.js
Script client.js completed
Task> "system roots" "connected" true
Task> "system roots" "wrote" 6
Task> "system roots" "received" "olleh\\n"
Task> "system roots, own context" "connected" true
Task> "system roots, own context" "wrote" 6
Task> "system roots, own context" "received" "olleh\\n"
"""


def s_server(ca, name, port, accepts, *extra):
    process = subprocess.Popen(
        ["openssl", "s_server", "-accept", "127.0.0.1:%d" % port, "-cert", ca.path(name + ".pem"),
         "-key", ca.path(name + ".key"), "-rev", "-naccept", str(accepts)] + list(extra),
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    output = b""
    while b"ACCEPT" not in output:
        line = process.stdout.readline()
        if not line:
            break
        output += line
    return process


def main(args):
    isle = args.isle
    with tlspeer.scratch_ca() as ca:
        ca.issue("wrong", "DNS:wrong.example")
        ports = [tlspeer.free_port() for _ in range(3)]
        servers = [s_server(ca, "localhost", ports[0], 5),
                   s_server(ca, "wrong", ports[1], 1),
                   s_server(ca, "localhost", ports[2], 1, "-tls1_2")]
        runs = []
        for system_roots, env in ((False, None),
                                  (True, dict(os.environ, SSL_CERT_FILE=ca.path("ca.pem")))):
            text = tlspeer.script(CLIENT, ca=ca.text("ca.pem"), cert=ca.text("localhost.pem"),
                                  port=ports[0], wrongPort=ports[1], tls12Port=ports[2],
                                  systemRoots=system_roots)
            client = tlspeer.start_isle(isle, ca.dir, "client.js", text, env)
            try:
                out, err = client.communicate(timeout=90)
            except subprocess.TimeoutExpired:
                client.kill()
                out, err = client.communicate()
            runs.append((client.returncode, tlspeer.mask(out), tlspeer.mask(err)))
        for server in servers:
            try:
                server.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
            server.kill()
            server.communicate()
        for (status, out, err), expected in zip(runs, (EXPECTED, EXPECTED_SYSTEM)):
            expect(out == expected, "client output",
                   "--- got\n%s--- expected\n%s" % (out, expected))
            expect(status == 0 and err == "", "client status", "status %s\n%s" % (status, err))


if __name__ == "__main__":
    peertest.run(main)
