#!/usr/bin/env python3
"""A store written by one isle process is read by another, also while the
first still has it open, and LMDB's own mdb_dump reads the directory and
shows the stored UTF-8 pairs."""
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import peertest  # noqa: E402
from peertest import expect  # noqa: E402

WRITER = r"""
File.makeDirectory('db');
const db = Database('db');
db.set('alpha', 'one');
db.set('cl\u00e9', 'caf\u00e9 \u20ac');
db.set('\u043a\u043b\u044e\u0447', '\u65e5\u672c');
db.set('tab\there', 'back\\slash');
// Committed writes survive an end without tear-down.
exit(5);
"""

HOLDER = r"""
const db = Database('db');
db.set('fromHolder', 'held');
File.writeFile('ready', '');
let tries = 0;
function poll() {
  const answer = db.get('fromReader');
  if (answer !== undefined) {
    print('reader wrote', answer);
  } else if (++tries < 3000) {
    setTimeout(poll, 10);
  } else {
    print('reader never wrote');
  }
}
poll();
"""

READER = r"""
const db = Database('db');
const all = {};
for (const key of db.getAll()) all[key] = db.get(key);
print(all);
db.set('fromReader', 'seen ' + db.get('fromHolder'));
"""


FOREIGN = r"""
const db = Database('foreign');
const keys = db.getAll();
print(keys, db.get('value'), db.get(keys[0]));
"""


def results(stdout):
    """The JSON values printed on each print line."""
    lines = []
    for line in stdout.decode("utf-8").splitlines():
        if line.startswith("Task[") and "]> " in line:
            lines.append(line.split("]> ", 1)[1])
    return lines


def store_descriptors_close_on_exec(pid):
    """Whether every descriptor of pid on a store file is closed on exec, so
    child processes do not inherit them."""
    found = 0
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            with open("/proc/%d/fdinfo/%s" % (pid, fd)) as f:
                info = f.read()
        except OSError:
            continue
        if target.endswith(".mdb"):
            found += 1
            flags = int(info.split("flags:")[1].split()[0], 8)
            if not flags & os.O_CLOEXEC:
                return False
    return found > 0


def main(args):
    isle = args.isle
    with tempfile.TemporaryDirectory(prefix="isle-db-") as scratch:
        for name, text in (("writer.js", WRITER), ("holder.js", HOLDER),
                           ("reader.js", READER), ("foreign.js", FOREIGN)):
            with open(os.path.join(scratch, name), "w") as f:
                f.write(text)

        writer = subprocess.run([isle, "writer.js"], cwd=scratch, capture_output=True,
                                stdin=subprocess.DEVNULL, timeout=60)
        expect(writer.returncode == 5, "writer status",
               "%d %s" % (writer.returncode, writer.stderr.decode()))

        holder = subprocess.Popen([isle, "holder.js"], cwd=scratch,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 60
            while not os.path.exists(os.path.join(scratch, "ready")):
                if holder.poll() is not None or time.monotonic() > deadline:
                    break
                time.sleep(0.01)
            expect(store_descriptors_close_on_exec(holder.pid), "no store descriptor crosses exec")
            reader = subprocess.run([isle, "reader.js"], cwd=scratch,
                                    capture_output=True, stdin=subprocess.DEVNULL,
                                    timeout=60)
            holder_out, holder_err = holder.communicate(timeout=60)
        finally:
            if holder.poll() is None:
                holder.kill()
                holder.wait()

        expect(reader.returncode == 0, "reader status", reader.stderr.decode())
        expect(reader.stderr == b"", "reader stderr", reader.stderr.decode())
        printed = results(reader.stdout)
        expected = {
            "alpha": "one",
            "cl\u00e9": "caf\u00e9 \u20ac",
            "\u043a\u043b\u044e\u0447": "\u65e5\u672c",
            "tab\there": "back\\slash",
            "fromHolder": "held",
        }
        expect(len(printed) == 1 and json.loads(printed[0]) == expected, "reader saw every pair",
               repr(printed))
        expect(results(holder_out) == ['"reader wrote" "seen held"'],
               "holder saw the reader's write",
               repr(holder_out) + holder_err.decode())
        expect(holder_err == b"", "holder stderr", holder_err.decode())

        dump = subprocess.run(["mdb_dump", "-p", os.path.join(scratch, "db")],
                              capture_output=True, timeout=60)
        expect(dump.returncode == 0, "mdb_dump status", dump.stderr.decode())
        lines = dump.stdout.decode("ascii").splitlines()
        expect("mapsize=1073741824" in lines, "map size", repr(lines))
        body = lines[lines.index("HEADER=END") + 1:lines.index("DATA=END")] \
            if "HEADER=END" in lines and "DATA=END" in lines else []
        pairs = list(zip(body[0::2], body[1::2]))
        # Printable form: a leading space, bytes outside ASCII as \xx.
        expected_dump = [
            (" alpha", " one"),
            (" cl\\c3\\a9", " caf\\c3\\a9 \\e2\\82\\ac"),
            (" fromHolder", " held"),
            (" fromReader", " seen held"),
            (" tab\\09here", " back\\slash"),
            (" \\d0\\ba\\d0\\bb\\d1\\8e\\d1\\87", " \\e6\\97\\a5\\e6\\9c\\ac"),
        ]
        expect(pairs == expected_dump, "mdb_dump pairs in key order", repr(pairs))

        # Bytes another program stored that are not UTF-8 come back with
        # replacement characters.
        os.mkdir(os.path.join(scratch, "foreign"))
        load = subprocess.run(["mdb_load", "-T", os.path.join(scratch, "foreign")],
                              input=b"bad\\ffkey\nok\nvalue\nbad\\c3value\\80\n",
                              capture_output=True, timeout=60)
        expect(load.returncode == 0, "mdb_load status", load.stderr.decode())
        foreign = subprocess.run([isle, "foreign.js"], cwd=scratch, capture_output=True,
                                 stdin=subprocess.DEVNULL, timeout=60)
        expect(foreign.returncode == 0 and foreign.stderr == b"" and
               results(foreign.stdout) == ['["bad\ufffdkey","value"] "bad\ufffdvalue\ufffd" '
                                           'undefined'], "foreign store",
               repr(foreign.stdout) + foreign.stderr.decode())


if __name__ == "__main__":
    peertest.run(main)
