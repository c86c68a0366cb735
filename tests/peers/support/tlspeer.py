"""Shared by the TLS peer tests: the one fixture that every TLS test opens
with (a throw-away test CA and a server certificate for localhost, made by
the openssl command), free ports, and running isle on a generated script."""
import contextlib
import json
import os
import re
import subprocess
import tempfile

from peertest import free_port  # noqa: F401 (used by the tests)

# The names a server certificate of the tests is for.
LOCALHOST = "DNS:localhost,IP:127.0.0.1"


def openssl(*args, cwd):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)


class TestCa:
    """ca.pem/ca.key and, per name, NAME.pem (leaf), NAME.key (PKCS #8) and
    NAME.rsa.key (PKCS #1) in directory. Everything is valid for three days
    (testssl.sh warns from a day before the end)."""

    DAYS = "3"

    def __init__(self, directory):
        self.dir = directory
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key",
                "-out", "ca.pem", "-days", self.DAYS, "-subj", "/CN=isle test CA",
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=directory)

    def issue(self, name, alt_names=LOCALHOST, usage="serverAuth", common_name=None):
        """A leaf certificate NAME for alt_names with extended key usage
        usage, its subject CN=common_name (NAME unless given); issuing NAME
        again replaces its files."""
        d = self.dir
        with open(os.path.join(d, name + ".ext"), "w") as f:
            f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\n"
                    "keyUsage=critical,digitalSignature,keyEncipherment\n"
                    "extendedKeyUsage=%s\n" % (alt_names, usage))
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key",
                "-out", name + ".csr", "-subj", "/CN=" + (common_name or name), cwd=d)
        openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-out", name + ".pem", "-days", self.DAYS, "-sha256",
                "-extfile", name + ".ext", cwd=d)
        openssl("rsa", "-in", name + ".key", "-traditional", "-out", name + ".rsa.key", cwd=d)

    def path(self, name):
        return os.path.join(self.dir, name)

    def text(self, name):
        with open(self.path(name)) as f:
            return f.read()


def localhost_ca(directory, name="localhost", **issue):
    """The fixture: a test CA in directory and the server certificate NAME
    for localhost and 127.0.0.1 that it signed (issue's options for it)."""
    ca = TestCa(directory)
    ca.issue(name, **issue)
    return ca


@contextlib.contextmanager
def scratch_ca(name="localhost", **issue):
    """localhost_ca in a scratch directory of its own (ca.dir), removed at
    the end."""
    with tempfile.TemporaryDirectory(prefix="isle-tls-") as directory:
        yield localhost_ca(directory, name, **issue)


def script(template, **values):
    """Fills $NAME in template with the JSON of each value."""
    # Longer names first, so $port does not eat the start of $port2.
    for key in sorted(values, key=len, reverse=True):
        template = template.replace("$" + key, json.dumps(values[key]))
    return template


def mask(data):
    return re.sub(r"Task\[[0-9A-F]{16}:[^\]]*\]", "Task", data.decode(errors="replace"))


def s_client(ca, port, *extra, data=b""):
    """openssl s_client against 127.0.0.1:port as localhost, verifying with
    the test CA and sending data; the completed process."""
    return subprocess.run(
        ["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-servername", "localhost",
         "-CAfile", ca.path("ca.pem"), "-verify_return_error", "-ign_eof"] + list(extra),
        input=data, capture_output=True, timeout=60)


def read_until(process, marker):
    """Standard output lines of process up to the one holding marker (or
    its end); the bytes read."""
    seen = b""
    while marker not in seen:
        line = process.stdout.readline()
        if not line:
            break
        seen += line
    return seen


def start_isle(isle, directory, name, text, env=None):
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.write(text)
    return subprocess.Popen([isle, name], cwd=directory, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)


