#!/usr/bin/env python3
"""Per-app overrides: appOverrides gives one app its own memoryLimit and
appTimeout, the others keep the host's; an app never sees its overrides
(its `settings` is its appSettings entry alone); a changed entry, read again
on SIGHUP, deploys that app anew."""
import json
import os
import signal
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "hostsupport"))
from harness import Host, check, run, wait_for  # noqa: E402

MIB = 1 << 20
# Holds `n` MiB in array buffers, or answers after `ms`; tells its settings.
APP = r"""
const kept = [];
exports = {handleRequest: async (r) => {
  if (r.query.hold) for (let i = 0; i < Number(r.query.hold); i++) kept.push(new Uint8Array(1 << 20).fill(1));
  if (r.query.wait) await new Promise((done) => setTimeout(done, Number(r.query.wait)));
  return {body: JSON.stringify({settings, held: kept.length})};
}};
"""


def main(args):
    settings = {"memoryLimit": 32 * MIB, "appTimeout": 4,
                "appSettings": {"roomy": {"colour": "blue"}},
                "appOverrides": {"roomy": {"memoryLimit": 128 * MIB}, "hasty": {"appTimeout": 1}}}
    apps = {name: APP for name in ("roomy", "plain", "hasty")}
    with Host(args.isle, apps=apps, settings=settings, main=args.main) as host:
        host.start()
        # Memory: 64 MiB is within roomy's own limit, beyond the host's.
        status, body, _ = host.curl(host.url("/roomy/?hold=64"))
        check(status == 200 and json.loads(body) == {"settings": {"colour": "blue"}, "held": 64},
              "roomy: %d %r" % (status, body))
        status, _, _ = host.curl(host.url("/plain/?hold=64"))
        check(status == 502, "plain over the host's limit: %d" % status)
        wait_for(lambda: "[plain] task passed its memory limit (33554432 bytes)" in host.output(), 10,
                 "plain not stopped at the host's limit")
        check("[roomy] task passed" not in host.output(), "roomy stopped")
        # Time: 2 s is beyond hasty's own timeout, within the host's.
        status, _, _ = host.curl(host.url("/hasty/?wait=2000"))
        check(status == 504, "hasty over its own timeout: %d" % status)
        status, body, _ = host.curl(host.url("/plain/?wait=2000"))
        check(status == 200 and json.loads(body)["settings"] == {}, "plain within the host's timeout: %d" % status)

        # A changed entry, on SIGHUP: hasty is deployed anew and may wait longer.
        host.settings["appOverrides"]["hasty"] = {"appTimeout": 5}
        host.write_config()
        os.kill(host.proc.pid, signal.SIGHUP)
        wait_for(lambda: "host: new version of hasty serving" in host.output(), 20, "hasty not deployed anew")
        status, body, _ = host.curl(host.url("/hasty/?wait=2000"))
        check(status == 200 and json.loads(body)["settings"] == {}, "hasty after the change: %d" % status)
        check("new version of roomy" not in host.output() and "new version of plain" not in host.output(),
              "an unchanged app was deployed anew")


if __name__ == "__main__":
    run(main)
