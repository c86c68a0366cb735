#!/usr/bin/env python3
"""The runtime's own reports of the host's process reach the host's log as
ERROR lines in its format, and nothing raw reaches standard error: an app
answering with more than the host's decode limits makes the runtime refuse
the message and end the app's task, which the log says in one line. The
app's own failure report (an uncaught exception, on the app's standard
error) still comes through the host as the app's output."""
import os
import re
import sys
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "hostsupport"))
from harness import Host, check, run, wait_for  # noqa: E402

APPS = {
    "decodebomb": "exports = {handleRequest: () => ({status: 200, body: '',"
                  " headers: {x: new Array(400000).fill([])}})};\n",
    "thrower": "setTimeout(() => { throw new Error('thrown in a timer'); }, 10);\n"
               "exports = {handleRequest: () => ({status: 200, body: 'ok'})};\n",
}

LINE = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (INFO|WARN|ERROR) .*")
# The runtime's progress lines of the host's own start (no --quiet here).
PROGRESS = re.compile(r"(Running script|Requiring script|Looking in) .*|Script .* completed")


def get(host, path):
    try:
        with urllib.request.urlopen(host.url(path), timeout=30) as response:
            return response.status
    except urllib.error.HTTPError as e:
        return e.code


def main(args):
    with Host(args.isle, apps=APPS, main=args.main, own_stderr=True) as host:
        host.start()
        check(get(host, "/decodebomb/") == 502, "decode bomb answered")
        refused = wait_for(lambda: [text for text in host.output().splitlines()
                                    if "refused a message from task" in text], 20,
                           "the refused message was not logged:\n" + host.output()[-3000:])
        check(len(refused) == 1, "one line for the report: %r" % refused)
        check(re.fullmatch(r"\S+Z ERROR host: runtime refused: Task\[[0-9A-F]{16}:[^\]]*\]: refused a message"
                           r" from task \d+: it would decode to more than 200000 objects; ending it\.",
                           refused[0]) is not None, "the report's line: %r" % refused[0])
        # The app's own exception: the app's standard error, logged by the host.
        wait_for(lambda: "thrown in a timer" in host.output(), 20,
                 "the app's exception was not logged:\n" + host.output()[-3000:])
        check(get(host, "/thrower/") == 200, "the app serves after its exception")
        host.stop()
        for text in host.output().splitlines():
            check(LINE.fullmatch(text) is not None or PROGRESS.fullmatch(text) is not None, "a line out of the log's format: %r" % text)
        check(host.stderr_bytes() == b"", "raw standard error: %r" % host.stderr_bytes()[:2000])


if __name__ == "__main__":
    run(main)
