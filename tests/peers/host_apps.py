#!/usr/bin/env python3
"""Apps as the host runs them: untrusted, with only `store` and `log`;
confined to their own keys; a throwing handler gives 500 without details; a
crashing app 502 and then serves again; an app stuck in a loop 504 while the
others keep answering."""
import json
import os
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "hostsupport"))
from harness import Host, check, run, wait_for  # noqa: E402

PROBE = r"""'use strict';
exports = {
  handleRequest(request) {
    if (request.path === '/globals') {
      const names = ['File', 'Socket', 'Database', 'Task', 'TlsContext', 'store', 'log'];
      return {body: JSON.stringify(names.map((n) => typeof globalThis[n]))};
    }
    if (request.path === '/this') {
      return {body: this === undefined ? 'undefined' : JSON.stringify(Object.keys(Object(this)))};
    }
    if (request.path === '/caught') {
      try {
        File.readFile('/etc/passwd');
        return {body: 'File is reachable'};
      } catch (e) {
        return {body: e.name + ': ' + e.message};
      }
    }
    return {body: String(File.readFile('/etc/passwd'))};
  }
};
"""

# Two apps with the same code: each tries to reach the other's keys.
KEYS = r"""
exports = {
  async handleRequest(request) {
    const q = request.query;
    try {
      switch (request.path) {
        case '/set': return {body: JSON.stringify(await store.set(q.k, q.v))};
        case '/get': return {body: JSON.stringify(await store.get(q.k))};
        case '/remove': return {body: JSON.stringify(await store.remove(q.k))};
        case '/all': return {body: JSON.stringify(await store.getAll())};
        case '/bad': return {body: JSON.stringify(await store.set({}, 'v'))};
        case '/big': return {body: JSON.stringify(await store.set('big', 'x'.repeat(70000)))};
      }
    } catch (e) {
      return {status: 409, body: 'refused: ' + e.message};
    }
    return {status: 404};
  }
};
"""

FAILING = r"""
exports = {
  handleRequest(request) {
    switch (request.path) {
      case '/throw': throw new Error('secret internals 1234');
      case '/reject': return Promise.reject(new Error('secret internals 1234'));
      case '/status': return {status: 42, body: 'x'};
      case '/inject': return {headers: {'X-A': 'a\r\nSet-Cookie: evil=1'}, body: 'x'};
      case '/body': return {body: {an: 'object'}};
      case '/nothing': return undefined;
      case '/cyclic': { const h = {}; h.self = h; return {headers: h, body: 'x'}; }
      case '/ok': return {status: 201, headers: {'X-Mine': 'yes', 'Content-Length': '999', 'Set-Cookie': ['a=1', 'b=2']},
                          body: 'fine \u20ac'};
    }
    return {status: 404};
  }
};
"""

CRASH = r"""
const started = Date.now() + '-' + Math.random();
exports = {
  handleRequest(request) {
    if (request.path === '/boom') exit(3);
    return {body: 'alive ' + started};
  }
};
"""

STUCK = r"""
exports = {
  handleRequest(request) {
    if (request.path === '/loop') for (;;) {}
    if (request.path === '/never') return new Promise(() => {});
    return {body: 'fine'};
  }
};
"""

MIXED = r"""
exports = {
  handleRequest(request) {
    if (request.path === '/slow') return new Promise((done) => setTimeout(() => done({body: 'slow'}), 2000));
    return {body: 'fast'};
  }
};
"""

BROKEN = "exports.handleRequest = function () { return {body: 'unreachable'}; };\n"
SYNTAX = "exports = {handleRequest( {};\n"
SPINS_AT_LOAD = "for (;;) {}\n"


def q(**params):
    return "?" + urllib.parse.urlencode(params)


def sandbox(host):
    status, body, _ = host.curl(host.url("/probe/globals"))
    check(status == 200, "globals: %d" % status)
    check(json.loads(body) == ["undefined"] * 5 + ["object", "function"], "globals: %r" % body)
    # Nothing of the host travels along as the receiver of the call.
    status, body, _ = host.curl(host.url("/probe/this"))
    check(body == b"undefined", "receiver of handleRequest: %r" % body)
    status, body, _ = host.curl(host.url("/probe/caught"))
    check(body == b"ReferenceError: File is not defined", "File: %r" % body)
    status, body, _ = host.curl(host.url("/probe/file"))
    check(status == 500 and body == b"500 Internal Server Error\n", "uncaught File: %d %r" % (status, body))


def confinement(host):
    def call(app, path, **params):
        status, body, _ = host.curl(host.url("/%s%s%s" % (app, path, q(**params))))
        return status, body.decode()

    check(call("alpha", "/set", k="secret", v="alpha's")[0] == 200, "alpha set")
    check(call("alpha", "/set", k="x/y", v="1")[0] == 200, "alpha set x/y")
    check(call("alpha", "/get", k="secret") == (200, '"alpha\'s"'), "alpha get own")
    for key in ["secret", "../alpha/secret", "alpha/secret", "/alpha/secret", "\x00alpha/secret",
                "beta/../alpha/secret", "%2e%2e/alpha/secret", "alph", "a/secret", "y"]:
        check(call("beta", "/get", k=key) == (200, ""), "beta read %r of alpha" % key)
        check(call("alphabet", "/get", k=key) == (200, ""), "alphabet read %r of alpha" % key)
        check(call("beta", "/remove", k=key) == (200, "false"), "beta removed %r" % key)
    check(call("beta", "/set", k="secret", v="beta's")[0] == 200, "beta set")
    check(call("alpha", "/get", k="secret") == (200, '"alpha\'s"'), "alpha's value changed by beta")
    check(call("beta", "/get", k="secret") == (200, '"beta\'s"'), "beta get own")
    check(json.loads(call("alpha", "/all")[1]) == ["secret", "x/y"], "alpha list")
    check(json.loads(call("beta", "/all")[1]) == ["secret"], "beta list")
    check(json.loads(call("alphabet", "/all")[1]) == [], "alphabet list")
    check(call("beta", "/remove", k="secret") == (200, "true"), "beta remove own")
    check(call("alpha", "/get", k="secret") == (200, '"alpha\'s"'), "alpha's key removed by beta")
    status, body = call("beta", "/bad")
    check(status == 409 and "key must be a string" in body, "non-string key: %r" % body)
    status, body = call("beta", "/big")
    check(status == 409 and "too long" in body, "big value: %r" % body)
    status, body = call("beta", "/set", k="k" * 600, v="v")
    check(status == 409 and "too long" in body, "long key: %r" % body)


def failures(host):
    for path in ["/throw", "/reject", "/status", "/inject", "/body", "/nothing", "/cyclic"]:
        status, body, headers = host.curl(host.url("/failing" + path))
        check(status == 500, "%s: %d" % (path, status))
        check(body == b"500 Internal Server Error\n", "%s leaks: %r" % (path, body))
        check("evil" not in headers, "%s: header injected" % path)
    status, body, headers = host.curl(host.url("/failing/ok"))
    check(status == 201 and body == "fine \u20ac".encode(), "ok: %d %r" % (status, body))
    check("X-Mine: yes" in headers and "Content-Length: 8" in headers, "ok headers: %r" % headers)
    check("Set-Cookie: a=1\r\nSet-Cookie: b=2\r\n" in headers, "repeated headers: %r" % headers)
    check("secret internals" in host.output(), "the host log names the error")
    # Apps that cannot load give 502/503 and never disturb the others.
    for app in ["broken", "syntax", "spins"]:
        status, _, _ = host.curl(host.url("/%s/" % app))
        check(status in (502, 503, 504), "%s: %d" % (app, status))
    check("assign exports = {handleRequest}" in host.output(), "hint for exports.handleRequest")
    status, body, _ = host.curl(host.url("/hello/"))
    check(status == 200, "hello after broken apps: %d" % status)


def no_coupling(host):
    """A slow answer holds back no other answer of the same app."""
    slow = {}

    def call():
        slow["result"] = host.curl(host.url("/mixed/slow"))
    thread = threading.Thread(target=call)
    thread.start()
    time.sleep(0.2)
    for _ in range(5):
        started = time.time()
        status, body, _ = host.curl(host.url("/mixed/fast"))
        check(status == 200 and body == b"fast", "fast beside slow: %d %r" % (status, body))
        check(time.time() - started < 1.5, "fast answer waited for the slow one")
    thread.join(60)
    check(slow["result"][:2] == (200, b"slow"), "slow answer: %r" % (slow["result"][:2],))


def crash(host):
    status, before, _ = host.curl(host.url("/crash/"))
    check(status == 200, "crash app first: %d" % status)
    status, _, _ = host.curl(host.url("/crash/boom"))
    check(status == 502, "crash: %d" % status)
    seen = set()

    def serves_again():
        status, body, _ = host.curl(host.url("/crash/"))
        seen.add(status)
        return status == 200 and body != before and body
    wait_for(serves_again, 60, "crashed app did not come back")
    check(seen <= {200, 502, 503}, "statuses while restarting: %r" % seen)
    status, _, _ = host.curl(host.url("/hello/"))
    check(status == 200, "hello after crash: %d" % status)


def stuck(host, timeout):
    results = {}

    def call(path):
        started = time.time()
        status, _, _ = host.curl(host.url("/stuck" + path))
        results[path] = (status, time.time() - started)
    threads = [threading.Thread(target=call, args=(p,)) for p in ["/loop", "/never"]]
    # The loop goes first, so its time limit is the one that runs out: the
    # request behind it then ends with the killed task.
    for t in threads:
        t.start()
        time.sleep(0.3)
    # While the app spins, the others answer at once.
    for _ in range(10):
        started = time.time()
        status, body, _ = host.curl(host.url("/hello/"))
        check(status == 200 and time.time() - started < timeout * 0.8, "hello while another app is stuck")
    for t in threads:
        t.join(120)
    loop_status, loop_time = results["/loop"]
    check(loop_status == 504, "endless loop: %d" % loop_status)
    check(loop_time >= timeout * 0.9, "504 too early: %.2f" % loop_time)
    check(results["/never"][0] in (502, 504), "never-answering request: %r" % (results["/never"],))
    wait_for(lambda: host.curl(host.url("/stuck/"))[0] == 200, 60, "stuck app did not come back")


def main(args):
    timeout = 3
    apps = {"probe": PROBE, "alpha": KEYS, "beta": KEYS, "alphabet": KEYS, "failing": FAILING,
            "crash": CRASH, "stuck": STUCK, "mixed": MIXED, "broken": BROKEN, "syntax": SYNTAX, "spins": SPINS_AT_LOAD}
    with Host(args.isle, apps=apps, shipped=["hello"], settings={"appTimeout": timeout},
              main=args.main) as host:
        host.start()
        sandbox(host)
        confinement(host)
        failures(host)
        no_coupling(host)
        crash(host)
        stuck(host, timeout)


if __name__ == "__main__":
    run(main)
