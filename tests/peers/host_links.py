#!/usr/bin/env python3
"""Links never lead out of an app's folder: a public/ that is itself a link
to the host's folder (or to /) serves nothing of it, an app.js that is a
link to a file outside is never run, while links that stay inside the
folder, and an app folder that the operator made a link, work. The deploy
look never follows a link below an app's folder and lists at most its
budget per look: an app of 150,000 files and a link to its own folder
neither stalls the host nor hides a change of its app.js or of another
app."""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "hostsupport"))
from harness import PROBE, Host, Probe, check, check_host_memory, run, wait_for  # noqa: E402

# Answers every request the host leaves to it, so that a leak shows as
# the host's answer and a fall-through as the app's.
APP = "exports = {handleRequest: (r) => ({status: 404, body: 'app %s: ' + r.path})};\n"
VERSION = "exports = {handleRequest: () => ({body: 'version %d'})};\n"
SECRET = b'{"secret": "host configuration"}'


def make_app(host, name, source, folder=None):
    folder = folder or os.path.join(host.dir, "apps", name)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "app.js.new"), "w") as f:
        f.write(source)
    os.rename(os.path.join(folder, "app.js.new"), os.path.join(folder, "app.js"))
    return folder


def main(args):
    settings = {"appCheckInterval": 0.2}
    with Host(args.isle, apps={"probe": PROBE}, settings=settings, main=args.main) as host:
        apps = os.path.join(host.dir, "apps")
        with open(os.path.join(host.dir, "secret.json"), "wb") as f:
            f.write(SECRET)
        # public/ as a link out of the app's folder: to the host's folder,
        # and to the root of the file system.
        os.symlink("../..", os.path.join(make_app(host, "up", APP % "up"), "public"))
        os.symlink("/", os.path.join(make_app(host, "root", APP % "root"), "public"))
        # public/ as a link inside the folder is the app's own business.
        inner = make_app(host, "inner", APP % "inner")
        os.makedirs(os.path.join(inner, "static"))
        with open(os.path.join(inner, "static", "page.txt"), "wb") as f:
            f.write(b"inner page")
        os.symlink("static", os.path.join(inner, "public"))
        # app.js as a link to a script outside: never run.
        outside = os.path.join(host.dir, "outside.js")
        with open(outside, "w") as f:
            f.write(VERSION % 666)
        os.makedirs(os.path.join(apps, "borrowed"))
        os.symlink(outside, os.path.join(apps, "borrowed", "app.js"))
        # The operator's link: an app folder kept elsewhere.
        elsewhere = make_app(host, "kept", APP % "kept", folder=os.path.join(host.dir, "elsewhere", "kept"))
        os.makedirs(os.path.join(elsewhere, "public"))
        with open(os.path.join(elsewhere, "public", "style.css"), "wb") as f:
            f.write(b"body {}")
        os.symlink(elsewhere, os.path.join(apps, "kept"))

        # An app of 150,000 files, a link to its own folder and one to /.
        huge = make_app(host, "huge", VERSION % 1)
        many = os.path.join(huge, "many")
        os.makedirs(many)
        for i in range(150000):
            open(os.path.join(many, "f%d" % i), "w").close()
        os.symlink(".", os.path.join(huge, "a"))
        os.symlink("/", os.path.join(huge, "b"))
        make_app(host, "small", VERSION % 1)

        host.start()
        for name, path in (("up", "/secret.json"), ("up", "/config.json"), ("root", "/etc/passwd"),
                           ("up", "/apps/up/app.js")):
            status, body, _ = host.curl(host.url("/" + name + path))
            check((status, body) == (404, ("app %s: %s" % (name, path)).encode()),
                  "%s%s: %d %r" % (name, path, status, body[:100]))
        status, body, _ = host.curl(host.url("/inner/page.txt"))
        check((status, body) == (200, b"inner page"), "link inside the folder: %d %r" % (status, body))
        status, body, _ = host.curl(host.url("/kept/style.css"))
        check((status, body) == (200, b"body {}"), "the operator's linked folder: %d %r" % (status, body))
        status, body, _ = host.curl(host.url("/borrowed/"))
        check(status == 404 and b"version 666" not in body, "app.js outside the folder: %d %r" % (status, body))

        with Probe(host.port) as probe:
            # Looks every 0.2 s over the huge app: other apps stay quick,
            # and changes are still seen, the huge app's own and another's.
            time.sleep(3)
            make_app(host, "huge", VERSION % 2)
            wait_for(lambda: host.curl(host.url("/huge/"))[1] == b"version 2", 30, "huge app's change not seen")
            make_app(host, "small", VERSION % 2)
            wait_for(lambda: host.curl(host.url("/small/"))[1] == b"version 2", 30, "small app's change not seen")
            # A link put in place of app.js after the app was found: the next
            # start refuses it.
            os.unlink(os.path.join(apps, "small", "app.js"))
            os.symlink(outside, os.path.join(apps, "small", "app.js"))
            wait_for(lambda: host.curl(host.url("/small/"))[0] == 404, 30, "small app still served")
            time.sleep(1)
        probe.verify()
        check_host_memory(host)


if __name__ == "__main__":
    run(main)
