#!/usr/bin/env python3
"""SIGHUP reloads the TLS certificate and key: openssl s_client sees the new
certificate on new connections, a connection made before keeps working, and
a replacement that cannot be read leaves the loaded one in use."""
import os
import signal
import socket
import ssl
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "hostsupport"))
from harness import Host, check, run, wait_for  # noqa: E402
import tlspeer  # noqa: E402


def subject(port):
    r = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-servername", "localhost"],
                       input=b"", capture_output=True, timeout=60)
    for line in r.stdout.decode("latin-1").splitlines():
        if line.startswith("subject="):
            return line
    return r.stdout.decode("latin-1")[-300:] + r.stderr.decode("latin-1")[-300:]


def main(args):
    with Host(args.isle, shipped=["hello"]) as host:
        ca = tlspeer.localhost_ca(host.dir, "server", common_name="first")
        # The connection made before the reload stays idle meanwhile.
        host.settings.update({"tlsCertificateFile": "server.pem", "tlsKeyFile": "server.key",
                              "keepAliveTimeout": 120})
        host.start()
        check("CN = first" in subject(host.port), "first certificate: %r" % subject(host.port))
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        before = context.wrap_socket(socket.create_connection(("127.0.0.1", host.port), timeout=20))
        ca.issue("server", common_name="second")
        check("CN = first" in subject(host.port), "changed before SIGHUP")
        os.kill(host.proc.pid, signal.SIGHUP)
        wait_for(lambda: "TLS certificate and key reloaded" in host.output(), 30, "no reload line")
        check("CN = second" in subject(host.port), "after SIGHUP: %r" % subject(host.port))
        before.sendall(b"GET /hello/ HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
        answer = b""
        while True:
            chunk = before.recv(4096)
            if not chunk:
                break
            answer += chunk
        check(answer.startswith(b"HTTP/1.1 200"), "connection from before the reload: %r" % answer[:100])
        os.unlink(os.path.join(host.dir, "server.key"))
        os.kill(host.proc.pid, signal.SIGHUP)
        wait_for(lambda: "TLS certificate not reloaded: cannot read tlsKeyFile" in host.output(), 30,
                 "no failure line:\n" + host.output()[-1000:])
        check("CN = second" in subject(host.port), "after a failed reload")


if __name__ == "__main__":
    run(main)
