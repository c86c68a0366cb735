#!/usr/bin/env python3
"""Settings: invalid config.json stops start-up with a clear message; the
directories and port come from it; the data directory is created."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "hostsupport"))
from harness import Host, check, run  # noqa: E402

# config.json text, part of the message expected
INVALID = [
    ("{not json", "config.json is not valid JSON"),
    ("[1, 2]", "config.json must hold a JSON object"),
    ('{"prot": 8080}', "unknown setting 'prot'"),
    ('{"port": 0}', "port must be an integer from 1 to 65535"),
    ('{"port": "80"}', "port must be an integer from 1 to 65535"),
    ('{"port": 70000}', "port must be an integer from 1 to 65535"),
    ('{"address": "a b"}', "address must be"),
    ('{"appsDirectory": ""}', "appsDirectory must be a non-empty path"),
    ('{"appTimeout": -1}', "appTimeout must be a number of seconds"),
    ('{"keepAliveTimeout": "5"}', "keepAliveTimeout must be a number of seconds"),
    ('{"tlsCertificateFile": "cert.pem"}', "tlsCertificateFile and tlsKeyFile must be given together"),
    ('{"tlsCertificateFile": "missing.pem", "tlsKeyFile": "missing.pem"}', "cannot read tlsCertificateFile"),
    ('{"maxConnections": 1.5}', "maxConnections must be a positive integer"),
    ('{"httpRedirectPort": 8081}', "httpRedirectPort needs HTTPS"),
    ('{"strictTransportSecurity": "max-age=60"}', "strictTransportSecurity needs HTTPS"),
    ('{"storeTimeout": 0}', "storeTimeout must be a number of seconds greater than 0"),
    ('{"cpuShare": 0}', "cpuShare must be a share of one CPU greater than 0 (at most 64)"),
    ('{"cpuShare": "half"}', "cpuShare must be a share of one CPU greater than 0 (at most 64)"),
    ('{"cpuWindow": 0.5}', "cpuWindow must be a number of seconds from 1 to 3600"),
    ('{"appOverrides": {"a": {"cpuShare": 100}}}',
     "appOverrides of a: cpuShare must be a share of one CPU greater than 0 (at most 64)"),
    ('{"appOverrides": {"a": {"storeTimeout": -1}}}', "appOverrides of a: storeTimeout must be a number of seconds"),
    ('{"appOverrides": []}', "appOverrides must be an object of app names"),
    ('{"appOverrides": {"a": 5}}', "appOverrides of a must be an object of settings (memoryLimit, appTimeout, storeTimeout, cpuShare, cpuWindow)"),
    ('{"appOverrides": {"a": {"port": 1}}}',
     "unknown setting 'port' in appOverrides of a (known: memoryLimit, appTimeout, storeTimeout, cpuShare, cpuWindow)"),
    ('{"appOverrides": {"toString": {"memoryLimit": 1}}}',
     "appOverrides of toString: memoryLimit must be a number of bytes, at least 16777216"),
    ('{"appOverrides": {"a": {"appTimeout": 0}}}', "appOverrides of a: appTimeout must be a number of seconds"),
    ('{"appOverrides": {"__proto__": {"appTimeout": "5"}}}',
     "appOverrides of __proto__: appTimeout must be a number of seconds"),
]


def main(args):
    with Host(args.isle, shipped=["hello"], main=args.main) as host:
        for text, expected in INVALID:
            with open(os.path.join(host.dir, "config.json"), "w") as f:
                f.write(text)
            r = subprocess.run([host.isle, host.main], cwd=host.dir, capture_output=True, timeout=60,
                               stdin=subprocess.DEVNULL)
            out = r.stdout.decode() + r.stderr.decode()
            check(r.returncode != 0, "%s: started anyway" % text)
            check(expected in out, "%s: message %r not in %r" % (text, expected, out[-500:]))

        # Directories from the settings; the data directory is made when missing.
        os.rename(os.path.join(host.dir, "apps"), os.path.join(host.dir, "my-apps"))
        host.settings.update({"appsDirectory": "my-apps/", "dataDirectory": "state"})
        host.start()
        status, body, _ = host.curl(host.url("/hello/"))
        check(status == 200 and body == b"Hello, world!\n", "hello from my-apps: %d" % status)
        check(os.path.isdir(os.path.join(host.dir, "state")), "data directory not created")
        status, _, _ = host.curl(host.url("/apps/"))
        check(status == 404, "apps directory name routed: %d" % status)


if __name__ == "__main__":
    run(main)
