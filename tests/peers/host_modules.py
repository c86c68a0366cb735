#!/usr/bin/env python3
"""Apps written as Node.js users write them: an app.mjs (an ES module with
top-level await, its own modules and an npm package, `export default
{handleRequest}`), a folder with both app.js and app.mjs (app.mjs runs), an
app.js that assigns module.exports and requires an npm package shipped in
its node_modules, UTF-8 literals answered as UTF-8 ('café €', checked with
curl), an app whose require leads out of its folder, and an app.mjs that
exports no handler (logged, naming the file)."""
import os
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "hostsupport"))
from harness import Host, check, run, wait_for  # noqa: E402

PACKAGES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "npm", "node_modules")

APPS = {
    "esm/app.mjs": """
import {greet} from './lib/greet.mjs';
import escapeHtml from 'escape-html';
const ready = await new Promise((resolve) => setTimeout(() => resolve('after await'), 50));
export default {
  handleRequest(request) {
    return {body: greet(request.query.name || 'café €') + ' ' + ready + ' ' + escapeHtml('<é>')};
  }
};
""",
    "esm/lib/greet.mjs": "export const greet = (name) => 'hello ' + name;\n",
    "both/app.js": "exports = {handleRequest: () => ({body: 'from app.js'})};\n",
    "both/app.mjs": "export default {handleRequest: () => ({body: 'from app.mjs'})};\n",
    "nodestyle/app.js": """
const dayjs = require('dayjs');
const {shout} = require('./lib/shout');
module.exports = {
  handleRequest() {
    return {body: shout(dayjs('2024-03-01').subtract(1, 'day').format('YYYY-MM-DD'))};
  }
};
""",
    "nodestyle/lib/shout.js": "exports.shout = (text) => text + '!';\n",
    "accents/app.js": "exports = {handleRequest: () => ({body: 'café € 日本'})};\n",
    "outside/app.js": """
let answer;
try { require('../accents/app.js'); answer = 'escaped'; } catch (e) { answer = e.code; }
exports = {handleRequest: () => ({body: answer})};
""",
    "noexport/app.mjs": "export const handleRequest = 1;\n",
}


def main(args):
    with Host(args.isle, main=args.main, settings={"appTimeout": 5}) as host:
        apps = os.path.join(host.dir, "apps")
        for name, text in APPS.items():
            path = os.path.join(apps, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        # An app ships its node_modules inside its folder.
        for app, package in (("esm", "escape-html"), ("nodestyle", "dayjs")):
            check(os.path.isdir(os.path.join(PACKAGES, package)),
                  "tests/npm/node_modules is missing: scripts/setup.sh installs it")
            shutil.copytree(os.path.join(PACKAGES, package), os.path.join(apps, app, "node_modules", package))
        host.start()
        expected = {
            "/esm/": "hello café € after await &lt;é&gt;",
            "/esm/?name=x": "hello x after await &lt;é&gt;",
            "/both/": "from app.mjs",
            "/nodestyle/": "2024-02-29!",
            "/accents/": "café € 日本",
            "/outside/": "ERR_ACCESS_DENIED",
        }
        for path, body in expected.items():
            status, answer, headers = host.curl(host.url(path))
            check(status == 200 and answer == body.encode("utf-8"),
                  "%s: %d %r (wanted %r)" % (path, status, answer, body.encode("utf-8")))
        status, answer, headers = host.curl(host.url("/accents/"))
        check("content-type: text/plain; charset=utf-8" in headers.lower() and
              "content-length: %d" % len("café € 日本".encode("utf-8")) in headers.lower(),
              "accents headers: %r" % headers)
        wait_for(lambda: "app.mjs did not export handleRequest (export default {handleRequest})"
                 in host.output(), 30, "the log naming app.mjs")
        status, _, _ = host.curl(host.url("/noexport/"))
        check(status == 503, "an app without a handler answered %d" % status)


if __name__ == "__main__":
    run(main)
