#!/usr/bin/env python3
"""What operators see: access log lines (text to standard output, JSON lines
to a file that is reopened on SIGHUP after a rotation) checked against the
requests made, the client address apps get, per-app settings that never
reach the log, and /-/health and /-/metrics, the latter parsed by a
Prometheus text-format parser and refused to clients not in
metricsAddresses."""
import json
import os
import re
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "hostsupport"))
from harness import Host, check, run, wait_for  # noqa: E402
import peertest  # noqa: E402

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:               # Debian's package, for a python of its own
    sys.path.append("/usr/lib/python3/dist-packages")
    from prometheus_client.parser import text_string_to_metric_families

WHO = r"""
exports = {
  handleRequest(request) {
    if (request.path === '/settings') return {body: JSON.stringify(settings)};
    if (request.path === '/fail') return {status: 503, body: 'no\n'};
    return {body: request.clientAddress + ' ' + request.clientPort};
  }
};
"""
SECRET = "s3cret-token-value"
TIME = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"
TEXT_LINE = re.compile(r"^(" + TIME + r") INFO (\S+):(\d+) (\S+) (\S+) (\d{3}) (\d+) (\d+)ms (\S+)$")


def curl_from(host, path, port, *extra):
    """curl from a known local port: (status, body, headers)."""
    return host.curl("--local-port", str(port), *extra, host.url(path))


def text_log(isle):
    settings = {"accessLog": "-", "appSettings": {"who": {"greeting": "hi", "token": SECRET}}}
    with Host(isle, apps={"who": WHO}, settings=settings) as host:
        host.start()
        made = []
        for path, method in (("/who/", "GET"), ("/who/fail", "POST"), ("/missing/", "GET"),
                             ("/who/x?q=1&r=%20", "GET")):
            # Claimed for this test: a port from the ephemeral range may be
            # taken by another test's connection before curl binds it.
            port = peertest.free_port()
            status, body, _ = curl_from(host, path, port, "-X", method)
            made.append((port, method, path, status, body))
        status, body, _ = host.curl(host.url("/who/settings"))
        check(json.loads(body) == {"greeting": "hi", "token": SECRET}, "app settings: %r" % body)
        port, _, _, status, body = made[0]
        check(status == 200 and body == b"127.0.0.1 %d" % port, "client address in request: %r" % body)
        lines = wait_for(lambda: [m for m in map(TEXT_LINE.match, host.output().splitlines()) if m]
                         if len([m for m in map(TEXT_LINE.match, host.output().splitlines()) if m]) >= 5
                         else None, 10, "access lines missing:\n" + host.output()[-2000:])
        for (port, method, path, status, body), m in zip(made, lines):
            check(m.group(2) == "127.0.0.1" and int(m.group(3)) == port and m.group(4) == method and
                  m.group(5) == path and int(m.group(6)) == status, "access line %r for %r" % (m.group(0), path))
            check(m.group(9) == ("-" if path == "/missing/" else "who"), "app of %r" % m.group(0))
            check(int(m.group(7)) > len(body), "bytes sent in %r" % m.group(0))
        check(SECRET not in host.output(), "a secret reached the log")


def json_log_and_metrics(isle):
    settings = {"accessLog": "logs/access.log", "accessLogFormat": "json"}
    with Host(isle, apps={"who": WHO}, shipped=["hello"], settings=settings) as host:
        os.makedirs(os.path.join(host.dir, "logs"))
        host.start()
        for _ in range(3):
            check(host.curl(host.url("/hello/"))[0] == 200, "hello")
        check(host.curl(host.url("/who/fail"))[0] == 503, "who/fail")
        check(host.curl(host.url("/who/nothing/"))[0] == 200, "who")
        path = os.path.join(host.dir, "logs", "access.log")

        def entries(p):
            if not os.path.exists(p):
                return []
            with open(p) as f:
                return [json.loads(line) for line in f.read().splitlines()]
        first = wait_for(lambda: entries(path) if len(entries(path)) == 5 else None, 10,
                         "JSON access lines: %r" % entries(path))
        e = first[3]
        check(set(e) == {"time", "level", "client", "port", "method", "target", "status", "bytes", "ms", "app"},
              "JSON fields: %r" % e)
        check(re.match(TIME, e["time"]) and e["client"] == "127.0.0.1" and e["method"] == "GET" and
              e["target"] == "/who/fail" and e["status"] == 503 and e["app"] == "who" and
              isinstance(e["ms"], int) and e["bytes"] > 3, "JSON line: %r" % e)
        # Rotation: the file is moved, SIGHUP opens a new one.
        os.rename(path, path + ".1")
        check(host.curl(host.url("/hello/"))[0] == 200, "hello after the move")
        os.kill(host.proc.pid, signal.SIGHUP)
        wait_for(lambda: "reopening logs" in host.output(), 10, "SIGHUP not seen")
        check(host.curl(host.url("/hello/?after"))[0] == 200, "hello after SIGHUP")
        wait_for(lambda: [x["target"] for x in entries(path)] == ["/hello/?after"], 10,
                 "new log file: %r" % entries(path))
        check(len(entries(path + ".1")) == 6, "the moved file got the line before SIGHUP")

        # Health for everyone, metrics from 127.0.0.1.
        status, body, _ = host.curl(host.url("/-/health"))
        check(status == 200 and body == b"serving\n", "health: %d %r" % (status, body))
        status, _, headers = host.curl("-X", "POST", host.url("/-/health"))
        check(status == 405 and "Allow: GET, HEAD" in headers, "POST health: %d" % status)
        check(host.curl(host.url("/-/nothing"))[0] == 404, "unknown host path")
        status, body, headers = host.curl(host.url("/-/metrics"))
        check(status == 200 and "text/plain; version=0.0.4" in headers, "metrics: %d %r" % (status, headers))
        samples = {}
        types = {}
        for family in text_string_to_metric_families(body.decode()):
            types[family.name] = family.type
            for s in family.samples:
                samples[(s.name, tuple(sorted(s.labels.items())))] = s.value

        def value(name, **labels):
            return samples.get((name, tuple(sorted(labels.items()))))
        check(value("isle_requests_total", app="hello", **{"class": "2xx"}) == 5, "hello requests: %r" % samples)
        check(value("isle_requests_total", app="who", **{"class": "5xx"}) == 1, "who 5xx")
        check(value("isle_requests_total", app="who", **{"class": "2xx"}) == 1, "who 2xx")
        check(value("isle_request_duration_seconds_count", app="hello") == 5, "hello histogram count")
        check(value("isle_request_duration_seconds_bucket", app="hello", le="+Inf") == 5, "hello +Inf bucket")
        check(types.get("isle_request_duration_seconds") == "histogram", "histogram type: %r" % types)
        check(value("isle_open_connections") == 1, "open connections")
        check(value("isle_received_bytes_total") > 0 and value("isle_sent_bytes_total") > 0, "bytes in and out")
        check(value("isle_log_dropped_lines_total") == 0, "dropped log lines")
        # Restarts by reason; memory once sampled.
        for pid in peertest.task_processes(host.proc.pid):
            os.kill(pid, signal.SIGKILL)
        wait_for(lambda: "task ended" in host.output(), 10, "app tasks not killed")
        wait_for(lambda: host.curl(host.url("/hello/"))[0] == 200 and host.curl(host.url("/who/"))[0] == 200,
                 20, "apps not restarted")

        def restarted():
            text = host.curl(host.url("/-/metrics"))[1].decode()
            return 'isle_app_restarts_total{app="hello",reason="exit"} 1' in text and \
                re.search(r'isle_app_memory_bytes\{app="hello"\} [1-9]', text)
        wait_for(restarted, 20, "restarts and memory: " + host.curl(host.url("/-/metrics"))[1].decode()[-1500:])

    with Host(isle, shipped=["hello"], settings={"metricsAddresses": ["10.9.8.7"]}) as host:
        host.start()
        check(host.curl(host.url("/-/metrics"))[0] == 403, "metrics for an address not listed")
        check(host.curl(host.url("/-/health"))[0] == 200, "health for an address not listed")


def stalled_output(isle):
    """Standard output is a pipe nobody reads: the host keeps answering at
    once, drops the log lines that do not fit and counts them."""
    import http.client
    import subprocess as sp
    with Host(isle, shipped=["hello"], settings={"accessLog": "-"}) as host:
        host.write_config()
        host.log = open(os.devnull, "ab")
        host.proc = sp.Popen([host.isle, host.main], cwd=host.dir, stdin=sp.DEVNULL, stdout=sp.PIPE,
                             stderr=sp.DEVNULL, start_new_session=True)
        while b"host: serving" not in host.proc.stdout.readline():
            check(host.proc.poll() is None, "host ended at start-up")
        wait_for(lambda: host.curl(host.url("/hello/"))[0] == 200, 20, "hello not ready")
        conn = http.client.HTTPConnection("127.0.0.1", host.port, timeout=10)
        target = "/hello/?" + "x" * 4000         # long access lines fill the pipe soon
        slowest = 0
        for _ in range(600):
            started = time.time()
            conn.request("GET", target)
            r = conn.getresponse()
            r.read()
            check(r.status == 200, "answer while the log is stalled: %d" % r.status)
            slowest = max(slowest, time.time() - started)
        conn.close()
        check(slowest < 5, "an answer took %.1f s while the log was stalled" % slowest)
        status, body, _ = host.curl(host.url("/-/metrics"))
        m = re.search(rb"^isle_log_dropped_lines_total (\d+)$", body, re.M)
        check(status == 200 and m and int(m.group(1)) > 0, "dropped lines not counted: %r" % body[-300:])


def main(args):
    text_log(args.isle)
    json_log_and_metrics(args.isle)
    stalled_output(args.isle)


if __name__ == "__main__":
    run(main)
