#!/usr/bin/env python3
"""A TLS server that keeps no reference to its accepted sockets once their
handshake has started, under forced collections: thousands of handshakes in
a row, none lost (a handshake in flight holds its socket)."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import peertest  # noqa: E402
from peertest import expect  # noqa: E402
import tlspeer  # noqa: E402

ROUNDS = int(os.environ.get("ROUNDS", "2000"))

SCRIPT = r"""
const server = new TlsContext();
server.setCertificate($cert);
server.setPrivateKey($key);
const client = new TlsContext();
client.addTrustedCertificate($ca);
let serverDone = 0, serverFailures = 0, done = false;
// A collection on every turn of the loop, so many land mid-handshake.
// A server handshake lost to a collection never settles: the round waiting
// for it gives up after a while.
let waiting = null;
(function collect() {
  gc($gcmode);
  if (waiting && Date.now() - waiting.since > 3000) waiting.reject(new Error('server handshake lost'));
  if (!done) setTimeout(collect, 0);
})();

async function main() {
  const listener = new Socket();
  await listener.bind('127.0.0.1', $port);
  let notify = null;
  listener.listen(128, () => {
    listener.accept().then((socket) => {
      // Nothing refers to the socket once this function returns.
      socket.read(() => {});
      socket.startTls(server).then(() => {
        serverDone++;
        if (notify) notify();
      }, () => { serverFailures++; if (notify) notify(); });
    });
  });
  let lost = 0;
  for (let i = 0; i < $rounds; ++i) {
    const socket = new Socket();
    await socket.connect('127.0.0.1', $port);
    try {
      const settled = new Promise((resolve, reject) => {
        notify = resolve;
        waiting = {since: Date.now(), reject};
      });
      socket.read(() => {});
      const handshake = socket.startTls(client);
      gc($gcmode);
      await handshake;
      await settled;
      waiting = null;
    } catch (e) {
      lost++;
      print('round', i, 'failed:', e && e.message || e);
    }
    await socket.close();
  }
  done = true;
  listener.close();
  print('rounds', $rounds, 'lost', lost, 'server handshakes', serverDone, 'failures', serverFailures);
}
main().catch((e) => print('failed', e));
"""


def main(args):
    isle = args.isle
    with tlspeer.scratch_ca() as ca:
        text = tlspeer.script(SCRIPT, cert=ca.text("localhost.pem"), key=ca.text("localhost.key"),
                              ca=ca.text("ca.pem"), port=tlspeer.free_port(), rounds=ROUNDS,
                              gcmode={"type": "minor"})
        with open(os.path.join(ca.dir, "hold.js"), "w") as f:
            f.write(text)
        r = subprocess.run([isle, "--expose-gc", "hold.js"], cwd=ca.dir, capture_output=True,
                           timeout=120)
        out = tlspeer.mask(r.stdout)
        summary = '"rounds" %d "lost" 0 "server handshakes" %d "failures" 0' % (ROUNDS, ROUNDS)
        expect(summary in out and r.returncode == 0, "every handshake completes and echoes",
               out[-3000:] + r.stderr.decode(errors="replace")[-2000:])


if __name__ == "__main__":
    peertest.run(main)
