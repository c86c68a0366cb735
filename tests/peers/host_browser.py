#!/usr/bin/env python3
"""A real browser against the host: headless Chromium opens the guestbook,
whose stylesheet and image the host serves from its public/ folder, fills in
the form, submits it, and the page it lands on shows the entry. A page an
app writes from UTF-8 literals of its source shows its accents.
Chromium is driven over its DevTools pipe with the standard library only."""
import fcntl
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "hostsupport"))
from harness import Host, check, run, Failure  # noqa: E402


def find_chromium():
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    print("chromium missing: installing it with apt-get")
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    # scripts/setup.sh installs it; this is the fallback (waiting for a
    # parallel test's apt run to let go of the lock).
    install = ["apt-get", "install", "-y", "-o", "DPkg::Lock::Timeout=300", "chromium"]
    for step in (install, ["apt-get", "update"], install):
        try:
            subprocess.run(step, env=env, timeout=900, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        except (OSError, subprocess.SubprocessError):
            pass
        if shutil.which("chromium"):
            break
    return shutil.which("chromium")


class DevTools:
    """The DevTools protocol on --remote-debugging-pipe: JSON messages ended by
    a NUL byte, commands on descriptor 3 and answers on descriptor 4."""

    def __init__(self, chromium, profile):
        to_browser = os.pipe()
        from_browser = os.pipe()
        # Move our ends above 10 so that the dup2 to 3 and 4 cannot clobber them.
        self.cmd_r = fcntl.fcntl(to_browser[0], fcntl.F_DUPFD, 10)
        self.cmd_w = fcntl.fcntl(to_browser[1], fcntl.F_DUPFD, 10)
        self.ans_r = fcntl.fcntl(from_browser[0], fcntl.F_DUPFD, 10)
        self.ans_w = fcntl.fcntl(from_browser[1], fcntl.F_DUPFD, 10)
        for fd in to_browser + from_browser:
            os.close(fd)
        args = [chromium, "--headless", "--disable-gpu", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + profile, "--remote-debugging-pipe", "about:blank"]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")

        def wire():
            os.dup2(self.cmd_r, 3)
            os.dup2(self.ans_w, 4)
        self.proc = subprocess.Popen(args, pass_fds=(3, 4), preexec_fn=wire,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        os.close(self.cmd_r)
        os.close(self.ans_w)
        self.next_id = 0
        self.pending = b""
        self.events = []

    def send(self, method, params=None, session=None, timeout=60):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.cmd_w, json.dumps(message).encode() + b"\0")
        deadline = time.time() + timeout
        while time.time() < deadline:
            for reply in self.read(deadline):
                if reply.get("id") == self.next_id:
                    if "error" in reply:
                        raise Failure("%s failed: %r" % (method, reply["error"]))
                    return reply.get("result", {})
                self.events.append(reply)
        raise Failure("no answer to " + method)

    def read(self, deadline):
        import select
        ready, _, _ = select.select([self.ans_r], [], [], max(0, deadline - time.time()))
        if not ready:
            return []
        chunk = os.read(self.ans_r, 1 << 20)
        if not chunk:
            raise Failure("chromium closed its DevTools pipe")
        self.pending += chunk
        *messages, self.pending = self.pending.split(b"\0")
        return [json.loads(m) for m in messages if m]

    def close(self):
        try:
            os.write(self.cmd_w, json.dumps({"id": 0, "method": "Browser.close"}).encode() + b"\0")
            self.proc.wait(10)
        except (OSError, subprocess.TimeoutExpired):
            pass
        try:
            os.killpg(self.proc.pid, 9)
        except ProcessLookupError:
            pass
        self.proc.wait()
        for fd in (self.cmd_w, self.ans_r):
            try:
                os.close(fd)
            except OSError:
                pass


def evaluate(tools, session, expression):
    result = tools.send("Runtime.evaluate", {"expression": expression, "returnByValue": True},
                        session=session)
    return result.get("result", {}).get("value")


def wait_for_page(tools, session, predicate, what, timeout=60):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            value = evaluate(tools, session, predicate)
        except Failure:
            value = None   # the page is between two documents
        if value:
            return value
        time.sleep(0.2)
    raise Failure("page never showed " + what)


# An app whose page comes from UTF-8 literals of its own source.
ACCENTS = """exports = {handleRequest: () => ({
  headers: {'Content-Type': 'text/html; charset=utf-8'},
  body: '<!doctype html><title>Café</title><p id="word">café € 日本</p>'
})};
"""


def main(args):
    chromium = find_chromium()
    if not chromium:
        print("SKIP: chromium is not installed and could not be installed")
        return
    profile = tempfile.mkdtemp(prefix="isle-chromium-")
    tools = None
    try:
        with Host(args.isle, shipped=["guestbook"], main=args.main) as host:
            os.makedirs(os.path.join(host.dir, "apps", "accents"))
            with open(os.path.join(host.dir, "apps", "accents", "app.js"), "w", encoding="utf-8") as f:
                f.write(ACCENTS)
            host.start()
            tools = DevTools(chromium, profile)
            target = tools.send("Target.createTarget", {"url": host.url("/guestbook/")})["targetId"]
            session = tools.send("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
            wait_for_page(tools, session, "document.readyState === 'complete' && !!document.querySelector('form')",
                          "the guestbook form")
            # The stylesheet and the image come from the app's public/ folder.
            looks = wait_for_page(tools, session, """(() => {
                const img = document.querySelector('header img');
                const sheet = document.styleSheets[0];
                if (!img || !img.complete || !sheet) return null;
                return {width: img.naturalWidth, rules: sheet.cssRules.length, href: sheet.href,
                        font: getComputedStyle(document.body).fontFamily,
                        flex: getComputedStyle(document.querySelector('header')).display};
            })()""", "the stylesheet and the image")
            check(looks["width"] == 48, "image not loaded: %r" % looks)
            check(looks["href"].endswith("/guestbook/style.css") and looks["rules"] > 5 and
                  "system-ui" in looks["font"] and looks["flex"] == "flex", "stylesheet not applied: %r" % looks)
            message = "Signed from a browser \u2713 <ok>"
            evaluate(tools, session, """
                window.beforeSubmit = true;
                document.querySelector('input[name=name]').value = 'Headless';
                document.querySelector('textarea[name=message]').value = %s;
                document.querySelector('button[type=submit]').click();
                true""" % json.dumps(message))
            text = wait_for_page(tools, session,
                                 "!window.beforeSubmit && location.pathname === '/guestbook/' && "
                                 "document.readyState === 'complete' && "
                                 "document.querySelector('#entries').innerText", "the new entry")
            check("Headless" in text and message in text, "entry not shown: %r" % text)
            status, body, _ = host.curl(host.url("/guestbook/"))
            check("Signed from a browser \u2713 &lt;ok&gt;".encode() in body, "entry not stored: %r" % body)
            target = tools.send("Target.createTarget", {"url": host.url("/accents/")})["targetId"]
            session = tools.send("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
            shown = wait_for_page(tools, session, "document.readyState === 'complete' && "
                                  "document.getElementById('word') && "
                                  "[document.title, document.getElementById('word').textContent]",
                                  "the accents page")
            check(shown == ["Caf\u00e9", "caf\u00e9 \u20ac \u65e5\u672c"], "accents shown as %r" % (shown,))
    finally:
        if tools:
            tools.close()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    run(main)
