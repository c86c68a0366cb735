#!/usr/bin/env python3
"""An untrusted task resolves modules only inside the folder of its first
script: relative names, absolute paths, node_modules searched upwards, a
package's main, the defined rule's neighbours and import() all stop at that
folder, and so does every symbolic link that leads out of it (a file, a
package, a node_modules folder). Links inside it work; a trusted task
follows links out as Node.js does. The links are made here, since a test
fixture copied into place would lose them."""
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import peertest  # noqa: E402

FILES = {
    "secret.js": "module.exports = 'the secret';\n",
    "node_modules/outer/index.js": "module.exports = 'outer package';\n",
    "app/lib/a.js": "module.exports = 'lib a';\n",
    "app/lib/uses-outer.js": "module.exports = require('outer');\n",
    "app/node_modules/inner/index.js": "module.exports = 'inner package';\n",
    "app/node_modules/mainout/package.json": '{"main": "../../../secret.js"}\n',
    "main.js": r"""
print('trusted', require('./app/escape'), require('./app/lib/uses-outer'));
const child = new Task();
child.activate();
child.execute('app/app.js').then(() => child.kill(), (e) => { print('failed', e.message); child.kill(); });
""",
    "app/app.js": r"""
const cases = [
  ['relative inside', () => require('./lib/a')],
  ['link inside', () => require('./inside')],
  ['package inside', () => require('inner')],
  ['dot-dot out', () => require('../secret')],
  ['dot-dot through a folder', () => require('./lib/../../secret')],
  ['absolute path', () => require('/etc/hostname')],
  ['file link out', () => require('./escape')],
  ['package link out', () => require('linked')],
  ['node_modules link out', () => require('./lib/uses-outer')],
  ['package main out', () => require('mainout')],
  ['above the folder', () => require('outer/index.js')],
  ['neighbour link out', () => require('neighbour')],
];
for (const [what, run] of cases) {
  try { print(what, run()); } catch (e) { print(what, e.code, e.message); }
}
(async () => {
  for (const name of ['../secret.js', './escape.js', './inside.js']) {
    try { print('import ' + name, (await import(name)).default); } catch (e) { print('import ' + name, e.code); }
  }
})();
""",
}
LINKS = {
    "app/escape.js": "../secret.js",
    "app/neighbour.js": "../secret.js",
    "app/inside.js": "lib/a.js",
    "app/node_modules/linked": "../../node_modules/outer",
    "app/lib/node_modules": "../../node_modules",
}
DENIED = "ERR_ACCESS_DENIED"
EXPECTED = [
    'Task[@:main.js]> "trusted" "the secret" "outer package"',
    'Task[@:app/app.js]> "relative inside" "lib a"',
    'Task[@:app/app.js]> "link inside" "lib a"',
    'Task[@:app/app.js]> "package inside" "inner package"',
    'Task[@:app/app.js]> "dot-dot out" "%s" "require(): Module ../secret is outside the task\'s folder"' % DENIED,
    'Task[@:app/app.js]> "dot-dot through a folder" "%s" "require(): Module ./lib/../../secret is outside the task\'s folder"' % DENIED,
    'Task[@:app/app.js]> "absolute path" "%s" "require(): Module /etc/hostname is outside the task\'s folder"' % DENIED,
    'Task[@:app/app.js]> "file link out" "%s" "require(): Module ./escape is outside the task\'s folder"' % DENIED,
    'Task[@:app/app.js]> "package link out" "%s" "require(): Module linked is outside the task\'s folder"' % DENIED,
    'Task[@:app/app.js]> "node_modules link out" undefined "require(): Module ./lib/uses-outer '
    '(app/lib/uses-outer.js) threw: Error: require(): Module outer is outside the task\'s folder"',
    'Task[@:app/app.js]> "package main out" "%s" "require(): Module mainout is outside the task\'s folder"' % DENIED,
    'Task[@:app/app.js]> "above the folder" "MODULE_NOT_FOUND" "require(): Cannot find module outer/index.js (no node_modules/outer/index.js from app upwards)"',
    'Task[@:app/app.js]> "neighbour link out" "%s" "require(): Module neighbour (app/neighbour.js) is outside the task\'s folder"' % DENIED,
    'Task[@:app/app.js]> "import ../secret.js" "%s"' % DENIED,
    'Task[@:app/app.js]> "import ./escape.js" "%s"' % DENIED,
    'Task[@:app/app.js]> "import ./inside.js" "lib a"',
]


def main(args):
    with tempfile.TemporaryDirectory() as scratch:
        for name, text in FILES.items():
            path = os.path.join(scratch, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        for name, target in LINKS.items():
            os.symlink(target, os.path.join(scratch, name))
        proc = subprocess.run([args.isle, "--quiet", "main.js"], cwd=scratch, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=60)
        out = proc.stdout.decode("utf-8", "replace")
        lines = [line for line in re.sub(r"Task\[[0-9A-F]{16}:", "Task[@:", out).split("\n") if line]
        peertest.check(proc.returncode == 0 and lines == EXPECTED,
                       "status %d\n--- expected\n%s\n--- actual\n%s\n--- stderr\n%s" % (
                           proc.returncode, "\n".join(EXPECTED), "\n".join(lines),
                           proc.stderr.decode("utf-8", "replace")))


if __name__ == "__main__":
    peertest.run(main)
