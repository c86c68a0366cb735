#!/usr/bin/env python3
"""HTTPS: with a certificate and key in config.json the host speaks TLS;
curl trusts it through the signing CA, keeps the connection alive, and a
plain-HTTP client on the same port is dropped without disturbing others."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "hostsupport"))
from harness import Host, check, free_port, run  # noqa: E402
import tlspeer  # noqa: E402


def main(args):
    with Host(args.isle, shipped=["hello", "counter"], main=args.main) as host:
        tlspeer.localhost_ca(host.dir, "server")
        host.settings.update({"tlsCertificateFile": "server.pem", "tlsKeyFile": "server.rsa.key"})
        host.start()
        base = "https://localhost:%d" % host.port
        resolve = "localhost:%d:127.0.0.1" % host.port
        ca = os.path.join(host.dir, "ca.pem")
        status, body, _ = host.curl("--cacert", ca, "--resolve", resolve, base + "/hello/")
        check(status == 200 and body == b"Hello, world!\n", "https hello: %d %r" % (status, body))
        status, body, _ = host.curl("--cacert", ca, "--resolve", resolve, "-X", "POST", base + "/counter/tls")
        check(status == 200 and b'"value":1' in body, "https POST: %d %r" % (status, body))
        # A plain request on the TLS port gets no answer, and the host goes on.
        answer = host.raw(b"GET /hello/ HTTP/1.1\r\nHost: x\r\n\r\n", timeout=20)
        check(not answer.startswith(b"HTTP/"), "plain HTTP answered on the TLS port: %r" % answer[:80])
        r = subprocess.run(["curl", "-sS", "--max-time", "60", "--cacert", ca, "--resolve", resolve,
                            "-o", "/dev/null", "-o", "/dev/null", "-w", "%{http_code} %{num_connects}\n",
                            base + "/hello/", base + "/counter/"], capture_output=True, timeout=90)
        check(r.stdout.decode().split() == ["200", "1", "200", "0"], "https keep-alive: %r %r"
              % (r.stdout, r.stderr))
        # Without the CA the certificate is refused by the client.
        status, _, _ = host.curl("--resolve", resolve, base + "/hello/")
        check(status == 0, "untrusted certificate accepted: %d" % status)
    # On IPv6, with a plain listener that redirects and HSTS from a setting;
    # settings that make no sense are refused.
    with Host(args.isle, shipped=["hello"], main=args.main) as host:
        tlspeer.localhost_ca(host.dir, "server")
        tls = {"tlsCertificateFile": "server.pem", "tlsKeyFile": "server.rsa.key"}
        for extra, message in [({"httpRedirectPort": host.port}, "httpRedirectPort must be an integer"),
                               ({"httpRedirectPort": "80"}, "httpRedirectPort must be an integer"),
                               ({"strictTransportSecurity": "max-age=1\r\nX: y"},
                                "strictTransportSecurity must be a header value"),
                               ({"strictTransportSecurity": 600}, "strictTransportSecurity must be")]:
            settings = dict(host.settings, **tls)
            settings.update(extra)
            host.write_config(settings)
            r = subprocess.run([host.isle, host.main], cwd=host.dir, capture_output=True, timeout=60,
                               stdin=subprocess.DEVNULL)
            check(r.returncode == 1 and message.encode() in r.stdout, "%r: %r" % (extra, r.stdout[-300:]))
        redirect = free_port()
        host.settings.update(tls)
        host.settings.update({"address": "::1", "httpRedirectPort": redirect,
                              "strictTransportSecurity": "max-age=600; includeSubDomains"})
        host.start()
        check("host: serving hello on https://[::1]:%d/" % host.port in host.output(), host.output())
        ca = os.path.join(host.dir, "ca.pem")
        status, body, headers = host.curl("--cacert", ca, "--resolve", "localhost:%d:[::1]" % host.port,
                                          "https://localhost:%d/hello/" % host.port)
        check(status == 200 and body == b"Hello, world!\n", "https over IPv6: %d %r" % (status, body))
        check("\r\nStrict-Transport-Security: max-age=600; includeSubDomains\r\n" in headers, headers)
        plain = "http://[::1]:%d" % redirect
        for extra, path, status_expected, location in [
                ([], "/hello/?a=1", 301, "https://[::1]:%d/hello/?a=1" % host.port),
                (["-H", "Host: example.org:%d" % redirect], "/x/../hello/", 301,
                 "https://example.org:%d/hello/" % host.port),
                (["-X", "POST", "-d", "x"], "/hello/", 308, "https://[::1]:%d/hello/" % host.port)]:
            status, _, headers = host.curl(*(extra + [plain + path]))
            check(status == status_expected and "\r\nLocation: %s\r\n" % location in headers
                  and "Strict-Transport" not in headers, "redirect %r: %d %s" % (extra, status, headers))
        # Following the redirect ends at the app over HTTPS.
        status, body, _ = host.curl("-L", "--cacert", ca, "-H", "Host: localhost",
                                    "--resolve", "localhost:%d:[::1]" % host.port, plain + "/hello/")
        check(status == 200 and body == b"Hello, world!\n", "redirect followed: %d %r" % (status, body))
    # A key that does not belong to the certificate stops the host at start-up.
    with Host(args.isle, shipped=["hello"], main=args.main) as host:
        tlspeer.localhost_ca(host.dir, "server")
        host.settings.update({"tlsCertificateFile": "server.pem", "tlsKeyFile": "ca.key"})
        host.start(wait=False)
        try:
            host.proc.wait(60)
        except subprocess.TimeoutExpired:
            pass
        check(host.proc.returncode == 1 and "host: cannot use ca.key with server.pem: private key "
              "does not match the certificate" in host.output(), "mismatched key: %r %s"
              % (host.proc.returncode, host.output()))


if __name__ == "__main__":
    run(main)
