#!/usr/bin/env python3
"""Faults named truly: the host raises its soft descriptor limit to the
hard one and logs both; while clients hold every descriptor it has, a
static file that cannot be opened is answered 503 (never left to the app),
the app's own requests are still served on open connections, and files are
served again once descriptors are free. Apps killed with host calls still
pending never make the runtime print outside the log, and every line the
host writes is a whole line of the log's form."""
import os
import re
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "hostsupport"))
from harness import PROBE, Host, Probe, check, check_host_memory, run, wait_for  # noqa: E402

FILES = "exports = {handleRequest: (r) => ({status: 404, body: 'app: ' + r.path})};\n"
# Leave store calls waiting in the host (more than one turn's budget), then
# end, by exit() or by passing the time limit: the host settles the calls
# after the task is gone.
CALLS = "for (let i = 0; i < 5000; i++) store.set('k' + (i % 50), 'v'.repeat(5000)).then(() => {}, () => {});"
EXITS = "exports = {handleRequest: () => { %s setTimeout(() => exit(1), 50); return new Promise(() => {}); }};\n" % CALLS
KILLED = "exports = {handleRequest: () => { %s for (;;); }};\n" % CALLS
CRASHES = "exports = {handleRequest: (r) => r.path === '/exit' ? exit(1) : {body: 'up'}};\n"

# The lines of a host log: the runtime's own lines about the main script,
# and the host's, which start with the time and a level.
LINE = re.compile(r"^(?:\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (?:INFO|WARN|ERROR) .*"
                  r"|Running script .*|Looking in .* for [\w-]+|Requiring script .*|Script .* completed)$")


def ask(s, path):
    """One request on an open keep-alive connection: (status, headers, body)."""
    s.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: t\r\n\r\n")
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        check(chunk, "connection closed: %r" % data)
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
    while len(body) < length:
        body += s.recv(65536)
    return int(head[9:12]), head.decode("latin-1"), body


def open_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def check_lines(host):
    for line in host.output().splitlines():
        check(LINE.match(line), "not a line of the log: %r" % line[:300])


def main(args):
    # A soft limit below the hard one is raised, and both are logged.
    with Host(args.isle, apps={"probe": PROBE}, descriptors=(64, 256), main=args.main) as host:
        host.start()
        check("host: open descriptors limited to 256 (hard limit 256; raised from 64)" in host.output(),
              "limits not logged:\n" + host.output()[-2000:])

    limit = 80
    settings = {"keepAliveTimeout": 120, "requestTimeout": 120, "appTimeout": 2, "appCheckInterval": 0}
    apps = {"files": FILES, "probe": PROBE, "killed": KILLED, "exits": EXITS, "crashes": CRASHES}
    with Host(args.isle, apps=apps, settings=settings, descriptors=(limit, limit), main=args.main) as host:
        public = os.path.join(host.dir, "apps", "files", "public")
        os.makedirs(public)
        with open(os.path.join(public, "style.css"), "wb") as f:
            f.write(b"body {}")
        host.start()
        check("host: open descriptors limited to %d (hard limit %d)\n" % (limit, limit) in host.output(),
              "limits not logged")
        first = socket.create_connection(("127.0.0.1", host.port), timeout=20)
        second = socket.create_connection(("127.0.0.1", host.port), timeout=20)
        check(ask(first, "/files/style.css")[::2] == (200, b"body {}"), "file before")
        check(ask(second, "/files/page")[::2] == (404, b"app: /page"), "app before")

        with Probe(host.port) as probe:
            # Clients that take every descriptor the host has left.
            held = []
            for _ in range(limit):
                try:
                    held.append(socket.create_connection(("127.0.0.1", host.port), timeout=5))
                except OSError:
                    break
            wait_for(lambda: open_descriptors(host.proc.pid) >= limit - 1, 20,
                     "descriptors not exhausted: %d" % open_descriptors(host.proc.pid))
            for _ in range(3):
                status, head, body = ask(first, "/files/style.css")
                check(status == 503 and "Retry-After: 1" in head and b"app:" not in body,
                      "file while out of descriptors: %d %r" % (status, body))
                check(ask(second, "/files/page")[::2] == (404, b"app: /page"), "app while out of descriptors")
            # An app that ends meanwhile cannot be started again; that is
            # no failure of the app, and once descriptors are free it is
            # back within a second or two, not after a grown back-off.
            check(ask(second, "/crashes/exit")[0] == 502, "crashing app")
            wait_for(lambda: host.output().count("[crashes] could not start a task") >= 6, 30,
                     "crashing app started while out of descriptors")
            for s in held:
                s.close()
            wait_for(lambda: ask(first, "/files/style.css")[0] == 200, 20, "files not served again")
            wait_for(lambda: ask(second, "/crashes/")[::2] == (200, b"up"), 4, "crashing app not started again")

            # Ended with host calls pending, a few times over.
            for name, expected in (("killed", 504), ("exits", 502)) * 3:
                # 503 while it waits to be started again.
                status = wait_for(lambda: [s for s in [host.curl(host.url("/%s/" % name))[0]] if s != 503], 30,
                                  "%s not started again" % name)[0]
                check(status == expected, "%s: %d" % (name, status))
            time.sleep(2)
        first.close()
        second.close()
        probe.verify()
        check_host_memory(host)
        log = host.output()
        # Stopped by its time limit, or by the host when its answer is due.
        check(log.count("[killed] task passed its time limit") +
              log.count("[killed] did not answer within the time limit") >= 3, "killed app not stopped")
        check("NULL task" not in log, "the runtime wrote outside the log:\n" + log[-3000:])
        check_lines(host)


if __name__ == "__main__":
    run(main)
