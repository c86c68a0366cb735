#!/usr/bin/env python3
"""Names are names everywhere in the host: apps whose folders are named
after properties of Object.prototype (present at start-up, and added while
the host runs), their settings and overrides, their metrics, and request
header and query names of the same kind all behave as any other name. While
they are there the host's periodic duties go on: a stuck app is answered
504 and restarted, a changed app is deployed, another app is served
quickly."""
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "hostsupport"))
from harness import PROBE, Host, Probe, check, check_host_memory, run, wait_for  # noqa: E402

# An app that tells what it got: its name, its settings, and whether the
# header and query names arrived as own properties.
ECHO = r"""
exports = {handleRequest(r) {
  const own = (o, k) => Object.prototype.hasOwnProperty.call(o, k) ? o[k] : null;
  return {headers: {'Content-Type': 'application/json'}, body: JSON.stringify({
    app: %s, settings,
    headers: ['__proto__', 'constructor', 'tostring', 'hasownproperty'].map((k) => own(r.headers, k)),
    query: ['__proto__', 'constructor', 'valueOf'].map((k) => own(r.query, k))
  })};
}};
"""

NAMES = ["toString", "constructor", "valueOf", "__proto__", "hasOwnProperty", "__defineGetter__"]
LATER = ["isPrototypeOf", "propertyIsEnumerable"]

STUCK = "exports = {handleRequest: () => new Promise(() => {})};\n"
VERSION = "exports = {handleRequest: () => ({body: 'version %d'})};\n"


def echo(name):
    return ECHO % json.dumps(name)


def write_app(host, name, source):
    folder = os.path.join(host.dir, "apps", name)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "app.js.new"), "w") as f:
        f.write(source)
    os.rename(os.path.join(folder, "app.js.new"), os.path.join(folder, "app.js"))


def ask(host, name, query="", headers=()):
    args = []
    for header in headers:
        args += ["-H", header]
    status, body, _ = host.curl(host.url("/%s/%s" % (name, query)), *args)
    check(status == 200, "%s: %d %r" % (name, status, body[:200]))
    return json.loads(body)


def main(args):
    apps = {name: echo(name) for name in NAMES}
    apps.update(probe=PROBE, stuck=STUCK, changing=VERSION % 1)
    # Settings and overrides under the same names; one app of a name that
    # is not there at all ("toLocaleString") must change nothing either.
    settings = {"appCheckInterval": 0.2, "appTimeout": 2,
                "appSettings": {"__proto__": {"secret": 1}, "toString": [2], "toLocaleString": 3},
                "appOverrides": {"constructor": {"memoryLimit": 64 * 1024 * 1024},
                                 "__proto__": {"appTimeout": 3}}}
    with Host(args.isle, apps=apps, settings=settings, main=args.main) as host:
        host.start()
        with Probe(host.port) as probe:
            # Every name present at start-up is an app like any other, with
            # its own settings (or none).
            for name in NAMES:
                seen = ask(host, name)
                check(seen["app"] == name, "%s answered as %r" % (name, seen["app"]))
                expected = settings["appSettings"].get(name, {}) if name in ("__proto__", "toString") else {}
                check(seen["settings"] == expected, "%s: settings %r" % (name, seen["settings"]))
            # Header and query names of the same kind arrive as own names.
            seen = ask(host, "valueOf", "?__proto__=q1&constructor=q2&valueOf=q3",
                       ["__proto__: h1", "constructor: h2", "toString: h3", "hasOwnProperty: h4"])
            check(seen["headers"] == ["h1", "h2", "h3", "h4"], "headers: %r" % seen["headers"])
            check(seen["query"] == ["q1", "q2", "q3"], "query: %r" % seen["query"])

            # Apps of such names added while the host runs are found by the
            # periodic look, which keeps running.
            for name in LATER:
                write_app(host, name, echo(name))
            for name in LATER:
                wait_for(lambda: host.curl(host.url("/%s/" % name))[0] == 200, 30, "%s never served" % name)
                check(ask(host, name)["app"] == name, "%s answered as another" % name)
            # Timeouts still run: a stuck app is answered 504 and restarted.
            started = time.time()
            status, _, _ = host.curl(host.url("/stuck/"))
            check(status == 504, "stuck app: %d" % status)
            check(time.time() - started < 15, "stuck app answered after %.1f s" % (time.time() - started))
            wait_for(lambda: "[stuck] did not answer within the time limit; restarting it" in host.output(), 20,
                     "stuck app not restarted")
            # Deploys still run.
            write_app(host, "changing", VERSION % 2)
            wait_for(lambda: host.curl(host.url("/changing/"))[1] == b"version 2", 30, "change not deployed")
            # A removed app of such a name answers 404.
            os.rename(os.path.join(host.dir, "apps", "toString"), os.path.join(host.dir, "gone"))
            wait_for(lambda: host.curl(host.url("/toString/"))[0] == 404, 30, "removed app still served")

        # Metrics are labelled with the names as they are.
        status, body, _ = host.curl(host.url("/-/metrics"))
        check(status == 200, "metrics: %d" % status)
        text = body.decode()
        for name in NAMES + LATER:
            check('isle_requests_total{app="%s",class="2xx"}' % name in text, "no metrics for %s" % name)
        check('isle_app_restarts_total{app="stuck",reason="timeout"} 1' in text, "stuck restart not counted")
        check("failed:" not in host.output(), "a duty failed:\n" + "\n".join(
            line for line in host.output().splitlines() if "failed:" in line))
        probe.verify()
        check_host_memory(host)


if __name__ == "__main__":
    run(main)
