#!/usr/bin/env python3
"""Output bounded: an app's log() has the bounds of its own output (lines
and bytes a second, the lines beyond dropped and their number logged),
whether it floods with long lines or with many short ones; and every line
the host writes, from log(), print() or the host itself, escapes control,
separator and direction characters by one rule and is UTF-8 throughout,
never a raw byte of another encoding. Another app stays quick meanwhile."""
import os
import re
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "hostsupport"))
from harness import PROBE, Host, Probe, check, check_host_memory, run  # noqa: E402

# Floods for `seconds` from the request on, a batch of calls per turn.
FLOOD = """
exports = {handleRequest: (r) => {
  const until = Date.now() + 3000;
  const line = %s;
  const more = () => {
    for (let i = 0; i < 500; i++) %s;
    if (Date.now() < until) setTimeout(more, 0);
  };
  more();
  return {body: 'flooding'};
}};
"""

# Every character the escaping rule covers, in log() values (a string, an
# object's value) and in print(); an all-Latin-1 line; a lone surrogate.
UNSAFE = "\\x1b[2J\\x7f\\u0085\\u009b\\u061c\\u200e\\u200f\\u2028\\u2029\\u202a\\u202e\\u2066\\u2069\\t\\r\\n"
ESCAPES = r"""
exports = {handleRequest: () => {
  log('A[' + %(u)s + ']', {k: 'O[' + %(u)s + ']'});
  log('L[\u00e9\u009b\u00ff]');
  log('S[\ud800]');
  print('P[' + %(u)s + ']');
  setTimeout(() => { throw new Error('E[' + %(u)s + ']'); }, 0);
  return {body: 'logged'};
}};
""" % {"u": "'" + UNSAFE + "'"}

RAW = ["\x1b", "\x7f", "\u0085", "\u009b", "\u061c", "\u200e", "\u200f", "\u2028", "\u2029", "\u202a",
       "\u202e", "\u2066", "\u2069", "\ud800"]
ESCAPED = r"\u001b[2J\u007f\u0085\u009b\u061c\u200e\u200f\u2028\u2029\u202a\u202e\u2066\u2069\t\r\n"


def main(args):
    apps = {"long": FLOOD % ("'x'.repeat(4000)", "log(line, i)"),
            "short": FLOOD % ("''", "log(i)"),
            "printer": FLOOD % ("''", "print(i)"),
            "escapes": ESCAPES, "probe": PROBE}
    with Host(args.isle, apps=apps, main=args.main) as host:
        host.start()
        status, body, _ = host.curl(host.url("/escapes/"))
        check((status, body) == (200, b"logged"), "escapes: %d %r" % (status, body))

        with Probe(host.port) as probe:
            for name in ("long", "short", "printer"):
                before = os.path.getsize(host.log_path)
                started = time.time()
                status, body, _ = host.curl(host.url("/%s/" % name))
                check((status, body) == (200, b"flooding"), "%s: %d %r" % (name, status, body))
                time.sleep(4.5)
                took = time.time() - started
                grown = os.path.getsize(host.log_path) - before
                with open(host.log_path, "rb") as f:
                    f.seek(before)
                    lines = f.read().decode("utf-8", "replace").splitlines()
                own = [line for line in lines if " [%s] " % name in line]
                print("%s: %d lines, %d bytes in %.1f s" % (name, len(own), grown, took))
                # A second's worth at once, then the rate: 100 lines and
                # 409,600 bytes a second (and a report of the dropped ones).
                check(len(own) <= 100 * (took + 2), "%s: %d lines in %.1f s" % (name, len(own), took))
                check(grown <= 409600 * (took + 2), "%s: %d bytes in %.1f s" % (name, grown, took))
                dropped = [int(m.group(1)) for line in own
                           for m in [re.search(r"(\d+) lines dropped \(over the output rate\)", line)] if m]
                check(dropped and sum(dropped) > 100, "%s: drops not reported: %r" % (name, own[-3:]))
        probe.verify()
        check_host_memory(host)

        data = host.output_bytes()
        try:
            log = data.decode("utf-8")
        except UnicodeDecodeError as e:
            raise AssertionError("the log is not UTF-8: %r" % data[max(0, e.start - 60):e.end + 20])
        for raw in RAW:
            check(raw not in log, "raw %r in the log" % raw)
        lines = log.splitlines()

        def line_with(marker):
            found = [line for line in lines if marker in line]
            check(len(found) == 1, "%s: %r" % (marker, found))
            return found[0]
        check("INFO [escapes] A[" + ESCAPED + '] {"k":"O[' + ESCAPED + ']"}' in line_with("A["),
              "log() escapes: %r" % line_with("A["))
        # print() shows a string with escapes of its own; an exception's
        # report on standard error is the host's to escape (the line ends
        # at the message's LF).
        check("[escapes] stdout: " in line_with("P[") and "P[" + ESCAPED + "]" in line_with("P["),
              "print() escapes: %r" % line_with("P["))
        reports = [line for line in lines if "[escapes] stderr: " in line and "Error: E[" in line]
        check(reports and all(line.endswith("Error: E[" + ESCAPED[:-2]) for line in reports),
              "stderr escapes: %r" % reports)
        check(line_with("L[").endswith("L[\u00e9\\u009b\u00ff]"), "Latin-1 line: %r" % line_with("L["))
        check(line_with("S[").endswith("S[\ufffd]"), "lone surrogate: %r" % line_with("S["))


if __name__ == "__main__":
    run(main)
