#!/usr/bin/env python3
"""Deploy without restart: under a steady load (keep-alive clients and new
connections) an app is changed, the counter app gets a second version while
increments run, a broken version is refused with the old one serving, an
app is removed and another added; no request fails and no increment is
lost. SIGHUP finds changes at once when the periodic look is off."""
import http.client
import os
import shutil
import signal
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "hostsupport"))
from harness import Host, check, run, wait_for  # noqa: E402

VERSION = "exports = {handleRequest: () => ({body: 'version %s\\n'})};\n"
BROKEN = "exports = {handleRequest: () => ({body: 'broken'})};\nthis is not javascript\n"


class Load:
    """Clients that keep asking; every answer that is not 200 is a failure."""

    def __init__(self, port, paths, method="GET"):
        self.port = port
        self.paths = paths
        self.method = method
        self.stopped = False
        self.failures = []
        self.answers = {}
        self.count = 0
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self.client, args=(i,)) for i in range(len(paths))]

    def client(self, i):
        path = self.paths[i]
        conn = None
        n = 0
        while not self.stopped:
            n += 1
            try:
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)
                conn.request(self.method, path)
                r = conn.getresponse()
                body = r.read()
                if r.getheader("Connection", "") == "close" or n % 7 == 0:
                    conn.close()          # also new connections, now and then
                    conn = None
            except Exception as e:  # noqa: BLE001
                with self.lock:
                    self.failures.append("%s: %r" % (path, e))
                conn = None
                continue
            with self.lock:
                self.count += 1
                if r.status != 200:
                    self.failures.append("%s: %d %r" % (path, r.status, body))
                else:
                    self.answers[body] = self.answers.get(body, 0) + 1
        if conn is not None:
            conn.close()

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stopped = True
        for t in self.threads:
            t.join(30)


def write_app(host, name, source):
    folder = os.path.join(host.dir, "apps", name)
    os.makedirs(folder, exist_ok=True)
    temporary = os.path.join(host.dir, "app.js.new")
    with open(temporary, "w") as f:
        f.write(source)
    os.rename(temporary, os.path.join(folder, "app.js"))


def body_of(host, path):
    status, body, _ = host.curl(host.url(path))
    return body if status == 200 else status


def periodic(isle):
    settings = {"appCheckInterval": 0.5}
    with Host(isle, apps={"v": VERSION % 1}, shipped=["counter"], settings=settings) as host:
        host.start()
        wait_for(lambda: body_of(host, "/v/") == b"version 1\n", 10, "version 1 not served")
        with Load(host.port, ["/v/"] * 3) as load:
            time.sleep(0.5)
            write_app(host, "v", VERSION % 2)
            wait_for(lambda: body_of(host, "/v/") == b"version 2\n", 10, "version 2 not served")
            time.sleep(0.3)
            # A broken version: the old one keeps serving.
            write_app(host, "v", BROKEN)
            wait_for(lambda: "new version of v failed" in host.output(), 10,
                     "the failed version is not logged:\n" + host.output()[-3000:])
            time.sleep(1.2)           # more looks at the same broken version
            check(body_of(host, "/v/") == b"version 2\n", "the old version stopped serving")
            check(host.output().count("new version of v failed") == 1, "the broken version was tried again")
            # A fixed version after the broken one is taken.
            write_app(host, "v", VERSION % 3)
            wait_for(lambda: body_of(host, "/v/") == b"version 3\n", 10, "version 3 not served")
        check(not load.failures, "failed requests during deploys: %r" % load.failures[:5])
        check(load.answers.get(b"version 1\n") and load.answers.get(b"version 2\n"),
              "answers seen: %r" % load.answers)

        # The counter app gets a second version while increments run: both
        # versions update the same counter, and none is lost.
        with Load(host.port, ["/counter/deploy"] * 4, method="POST") as load:
            time.sleep(0.5)
            with open(os.path.join(host.dir, "apps", "counter", "NOTES"), "w") as f:
                f.write("a change beside app.js\n")
            wait_for(lambda: "new version of counter serving" in host.output(), 10, "counter not redeployed")
            time.sleep(0.5)
        check(not load.failures, "failed increments: %r" % load.failures[:5])
        status, body, _ = host.curl(host.url("/counter/deploy"))
        check(body == b'{"name":"deploy","value":%d}\n' % load.count,
              "increments lost: %r after %d" % (body, load.count))

        # Removal and addition.
        shutil.rmtree(os.path.join(host.dir, "apps", "v"))
        wait_for(lambda: body_of(host, "/v/") == 404, 10, "removed app still served")
        write_app(host, "w", VERSION % "w")
        wait_for(lambda: body_of(host, "/w/") == b"version w\n", 10, "added app not served")
        status, index, _ = host.curl(host.url("/"))
        check(b'href="/w/"' in index and b'href="/v/"' not in index, "index page: %r" % index)
        # An apps directory that is gone for a while stops no app.
        apps_dir = os.path.join(host.dir, "apps")
        os.rename(apps_dir, apps_dir + ".away")
        wait_for(lambda: "cannot list the apps directory" in host.output(), 10, "missing directory not logged")
        time.sleep(0.6)
        check(body_of(host, "/w/") == b"version w\n", "apps stopped while their directory was away")
        os.rename(apps_dir + ".away", apps_dir)
        # A folder named like the host's paths is no app.
        write_app(host, "-", VERSION % "dash")
        time.sleep(1.2)
        check(body_of(host, "/-/") == 404, "a folder named - became an app")


SETTING = "exports = {handleRequest: () => ({body: 'setting ' + settings.n + '\\n'})};\n"


def on_hangup(isle):
    settings = {"appCheckInterval": 0, "appSettings": {"s": {"n": 1}}}
    with Host(isle, apps={"v": VERSION % 1, "s": SETTING}, settings=settings) as host:
        host.start()
        wait_for(lambda: body_of(host, "/v/") == b"version 1\n", 10, "version 1 not served")
        write_app(host, "v", VERSION % 2)
        time.sleep(1)
        check(body_of(host, "/v/") == b"version 1\n", "changed without a look")
        os.kill(host.proc.pid, signal.SIGHUP)
        wait_for(lambda: body_of(host, "/v/") == b"version 2\n", 10, "SIGHUP did not deploy")
        check(host.proc.poll() is None, "SIGHUP ended the host")
        # New app settings in the config file: SIGHUP deploys that app anew;
        # a config file that no longer loads keeps them.
        check(body_of(host, "/s/") == b"setting 1\n", "app setting")
        host.settings["appSettings"] = {"s": {"n": 2}}
        host.write_config()
        os.kill(host.proc.pid, signal.SIGHUP)
        wait_for(lambda: body_of(host, "/s/") == b"setting 2\n", 10, "new app settings not deployed")
        with open(os.path.join(host.dir, "config.json"), "w") as f:
            f.write("{broken")
        os.kill(host.proc.pid, signal.SIGHUP)
        wait_for(lambda: "app settings not reloaded: config.json is not valid JSON" in host.output(), 10,
                 "a broken config file not logged")
        check(body_of(host, "/s/") == b"setting 2\n" and body_of(host, "/v/") == b"version 2\n",
              "apps after a broken config file")


def main(args):
    periodic(args.isle)
    on_hangup(args.isle)


if __name__ == "__main__":
    run(main)
