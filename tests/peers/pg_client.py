#!/usr/bin/env python3
"""The PostgreSQL client of trusted tasks against a real server in a
throwaway cluster: parameters and results of every type, NULLs, float8
exact whatever the server's extra_float_digits and -0 kept, lone surrogates
as U+FFFD, errors with
their SQLSTATE, transactions committed and rolled back, a server restart and
a terminated backend under load, 1,000 statements in flight, names resolved
on the loop, and no client for untrusted tasks."""
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import servers  # noqa: E402
from peertest import Failure, check, run  # noqa: E402


def run_script(isle, source, conninfo, timeout=60, files=None, during=None):
    """Runs a trusted script with CONNINFO bound; returns the printed values.
    `during(directory)` runs beside it (to restart the server...)."""
    with tempfile.TemporaryDirectory(prefix="isle-pg-client-") as d:
        with open(os.path.join(d, "t.js"), "w") as f:
            f.write("const CONNINFO = %s;\n" % json.dumps(conninfo) + source)
        for name, text in (files or {}).items():
            with open(os.path.join(d, name), "w") as f:
                f.write(text)
        proc = subprocess.Popen([isle, "t.js"], cwd=d, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        helper = None
        if during:
            helper = threading.Thread(target=during, args=(d,))
            helper.start()
        try:
            out, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            raise Failure("script timed out:\n" + out + err)
        finally:
            if helper:
                helper.join()
    values = []
    for line in out.splitlines():
        if line.startswith("Task[") and "> " in line:
            values.append(line.split("> ", 1)[1])
    check(proc.returncode == 0 and "Uncaught" not in err and "rror" not in err,
          "script failed (%d):\n%s\n%s" % (proc.returncode, out, err))
    return values


def expect(values, expected, what):
    if values != expected:
        raise Failure("%s:\n got      %s\n expected %s" % (what, "\n          ".join(values),
                                                            "\n          ".join(expected)))


TYPES = r"""
const db = new Postgres(CONNINFO);
const all = new Uint8Array(256);
for (let i = 0; i < 256; ++i) all[i] = i;
const when = new Date(Date.UTC(2024, 1, 29, 23, 59, 58, 123));
(async () => {
  const [row] = await db.query(
    'SELECT $1::int2 AS i2, $2::int4 AS i4, $3::int8 AS i8, $4::float4 AS f4, $5::float8 AS f8, ' +
    '$6::numeric AS num, $7::bool AS yes, $8::bool AS no, $9::text AS t, $10::bytea AS b, ' +
    '$11::timestamptz AS tz, $12::jsonb AS jb, $13::json AS j, $14::int4 AS n, $15::text AS u, ' +
    '$16::varchar AS v, $17::float8 AS nan, $18::float8 AS inf, $19::int8 AS big',
    [-32768, 2147483647, '9223372036854775807', 1.5, 0.1, '12345678901234567890.000000001', true, false,
     'caf\u00e9 \u20ac \ud83d\ude00', all, when, {a: [1, 'x', null], b: {c: true}}, [1, 2], null, undefined,
     'quote\'s "and" \\ back', NaN, -Infinity, 1234567890123456789n]);
  for (const key of Object.keys(row)) {
    const v = row[key];
    const shown = v instanceof Uint8Array ? 'bytes ' + v.length + ' ' + v.every((x, i) => x === i)
      : v instanceof Date ? 'date ' + v.toISOString() : typeof v + ' ' + JSON.stringify(v);
    print(key, shown);
  }
  // Server-made values of the same types, NULLs of every type, shown in a
  // session time zone with minutes in its offset.
  await db.query("SET TIME ZONE 'Asia/Kathmandu'");
  const [s] = await db.query(
    "SELECT 42::int2 + 1 AS small, 10000000000::int8 AS i8, 1.25::numeric AS num, 'infinity'::float8 AS inf, " +
    "'2000-01-01 00:00:00+05:30'::timestamptz AS tz, '1999-12-31 12:00:00.5'::timestamp AS ts, " +
    "'\\x00ff'::bytea AS b, '[1,{\"k\":\"v\"}]'::jsonb AS jb, NULL::int4 AS ni, NULL::bytea AS nb, " +
    "NULL::jsonb AS nj, NULL::timestamptz AS nt, '2020-02-02'::date AS d, ARRAY[1,2] AS arr, " +
    "'0001-01-01 00:00:00+00 BC'::timestamptz AS bc");
  for (const key of Object.keys(s)) {
    const v = s[key];
    print(key, v instanceof Date ? 'date ' + v.toISOString() : v instanceof Uint8Array ? 'bytes ' + Array.from(v) : typeof v + ' ' + JSON.stringify(v));
  }
  // Values never become SQL: a parameter with SQL in it is only text.
  const evil = "x'); DROP TABLE pg_class; --";
  print((await db.query('SELECT $1::text AS t', [evil]))[0].t === evil);
  // A result keeps the command's count; an empty result is an empty array.
  await db.query('CREATE TEMP TABLE c (x int)');
  const inserted = await db.query('INSERT INTO c SELECT generate_series(1, 5)');
  print(inserted.length, inserted.rowCount, (await db.query('SELECT x FROM c WHERE x > 9')).length);
  // Bad parameters are refused before anything is sent.
  for (const bad of [['a\u0000b'], [Symbol('s')], [new Date(NaN)], 'not an array']) {
    try { db.query('SELECT $1', bad); print('sent'); } catch (e) { print(e.constructor.name, e.message); }
  }
  try { db.query(42); } catch (e) { print(e.message); }
  // Bytes with U+0000 go as bytea.
  print(Array.from((await db.query('SELECT $1::bytea AS b', [new Uint8Array([0, 0, 7]).buffer]))[0].b));
})().then(null, (e) => print('failed', e.message, e.code));
"""

EXPECTED_TYPES = [
    '"i2" "number -32768"', '"i4" "number 2147483647"', '"i8" "string \\"9223372036854775807\\""',
    '"f4" "number 1.5"', '"f8" "number 0.1"', '"num" "string \\"12345678901234567890.000000001\\""',
    '"yes" "boolean true"', '"no" "boolean false"',
    '"t" "string \\"caf\u00e9 \u20ac \U0001F600\\""', '"b" "bytes 256 true"',
    '"tz" "date 2024-02-29T23:59:58.123Z"', '"jb" "object {\\"a\\":[1,\\"x\\",null],\\"b\\":{\\"c\\":true}}"',
    '"j" "object [1,2]"', '"n" "object null"', '"u" "object null"',
    '"v" "string \\"quote\'s \\\\\\"and\\\\\\" \\\\\\\\ back\\""', '"nan" "number null"',
    '"inf" "number null"', '"big" "string \\"1234567890123456789\\""',
]


def test_types(isle, pg):
    values = run_script(isle, TYPES, pg.conninfo())
    head = values[:len(EXPECTED_TYPES)]
    expect(head, EXPECTED_TYPES, "parameter round trip")
    rest = values[len(EXPECTED_TYPES):]
    expect(rest, [
        '"small" "number 43"', '"i8" "string \\"10000000000\\""', '"num" "string \\"1.25\\""',
        '"inf" "number null"', '"tz" "date 1999-12-31T18:30:00.000Z"', '"ts" "date 1999-12-31T12:00:00.500Z"',
        '"b" "bytes 0,255"', '"jb" "object [1,{\\"k\\":\\"v\\"}]"', '"ni" "object null"', '"nb" "object null"',
        '"nj" "object null"', '"nt" "object null"', '"d" "string \\"2020-02-02\\""',
        '"arr" "string \\"{1,2}\\""', '"bc" "date 0000-01-01T00:00:00.000Z"',
        'true', '0 5 0',
        '"TypeError" "query(): a text parameter cannot hold U+0000 (pass bytes for bytea)"',
        '"TypeError" "query(): a symbol cannot be a parameter"',
        '"TypeError" "query(): an invalid Date parameter"',
        '"TypeError" "query(): the parameters must be an array"',
        '"query(): the SQL text must be a string"',
        '[0,0,7]',
    ], "server values, NULLs and refused parameters")


FLOATS = r"""
const db = new Postgres(CONNINFO);
const same = (a, b) => Object.is(a, b) ? 'same' : a + ' != ' + b;
(async () => {
  // Server-made float8 values read back exactly, though the database (and
  // the connection string's own options) set extra_float_digits to 0.
  const [s] = await db.query(
    "SELECT 0.1::float8 + 0.2::float8 AS sum, '1e-310'::float8 AS tiny, '5e-324'::float8 AS least, " +
    "'1.7976931348623157e308'::float8 AS big, '-1.7976931348623157e308'::float8 AS nbig, " +
    "pi() AS pi, '-0'::float8 AS nz, 1.5::float4 AS f4");
  print(same(s.sum, 0.1 + 0.2), same(s.tiny, 1e-310), same(s.least, 5e-324), same(s.big, Number.MAX_VALUE),
        same(s.nbig, -Number.MAX_VALUE), same(s.pi, Math.PI), same(s.nz, -0), same(s.f4, 1.5));
  // Parameters come back as they went, -0 included, also through the
  // server's own arithmetic and text.
  const values = [0.1 + 0.2, 1e-310, 5e-324, Number.MAX_VALUE, -Number.MAX_VALUE, 2 ** 53 + 2,
                  123456789.12345679, Math.PI, 1 / 3, -0, 0];
  const back = [];
  for (const v of values) {
    const [r] = await db.query('SELECT $1::float8 AS v, $1::float8 * 1 AS m, ($1::float8)::text::float8 AS t', [v]);
    back.push(Object.is(r.v, v) && Object.is(r.m, v) && Object.is(r.t, v) ? 'same' : [v, r.v, r.m, r.t].join(' '));
  }
  print(back);
  const [z] = await db.query('SELECT $1::float8 AS f, $1::text AS t, $1::int4 AS i, $1::numeric AS n', [-0]);
  print(same(z.f, -0), z.t, same(z.i, 0), z.n);
  print((await db.query("SELECT current_setting('extra_float_digits') AS e"))[0].e);
  db.close();
})().then(null, (e) => print('failed', e.message, e.code));
"""


def test_floats(isle, pg):
    conninfo = pg.create_database("floats")
    pg.psql("ALTER DATABASE floats SET extra_float_digits = 0")
    # The setting bites an ordinary session of that database.
    rounded = pg.psql("SELECT 0.1::float8 + 0.2::float8", dbname="floats")
    check(rounded == "0.3", "extra_float_digits = 0 not in effect: " + rounded)
    values = run_script(isle, FLOATS, conninfo + " options='-c extra_float_digits=0'")
    expect(values, [
        '"same" "same" "same" "same" "same" "same" "same" "same"',
        '["same","same","same","same","same","same","same","same","same","same","same"]',
        '"same" "-0" "same" "0"',
        '"3"',
    ], "float8 exact and -0 kept")


ERRORS = r"""
const db = new Postgres(CONNINFO);
const show = (e) => print(e instanceof Error, e.code, e.message, e.detail || '');
(async () => {
  for (const sql of ['SELECT 1/0', 'SELEC 1', 'SELECT * FROM missing_table', 'SELECT $1::int']) {
    await db.query(sql, sql.includes('$1') ? ['seven'] : []).then(() => print('ok?'), show);
  }
  await db.query('CREATE TEMP TABLE u (k int PRIMARY KEY)');
  await db.query('INSERT INTO u VALUES (1)');
  await db.query('INSERT INTO u VALUES ($1)', [1]).then(() => print('ok?'), show);
  // One statement only: several would need the simple protocol.
  await db.query('SELECT 1; SELECT 2').then(() => print('ok?'), (e) => print(e.code));
  // An error in one statement does not spoil the next ones sent with it.
  const batch = await Promise.all([db.query('SELECT 1 AS a'), db.query('SELECT x FROM nowhere').then(null, (e) => e.code),
    db.query('SELECT 3 AS a')]);
  print(batch);
  // Connection failures: nobody listening, and a name that does not resolve.
  const refused = new Postgres(CONNINFO.replace(/port=\d+/, 'port=1'));
  await refused.query('SELECT 1').then(() => print('ok?'), (e) => print(e.code, /refused/i.test(e.message)));
  const unknown = new Postgres(CONNINFO.replace(/host=\S+/, 'host=no-such-host.invalid'));
  await unknown.query('SELECT 1').then(() => print('ok?'), (e) => print(e.code, e.message.startsWith('could not resolve host name "no-such-host.invalid"')));
  // A closed connection refuses at once; bad connection strings throw.
  db.close();
  await db.query('SELECT 1').then(() => print('ok?'), show);
  for (const bad of ['host=a,b', 'nonsense', 'port=5432 bogus=1']) {
    try { new Postgres(bad); print('made'); } catch (e) { print(e.constructor.name); }
  }
})().then(null, (e) => print('failed', e.message, e.code));
"""


def test_errors(isle, pg):
    values = run_script(isle, ERRORS, pg.conninfo().replace("127.0.0.1", "localhost"))
    expect(values, [
        'true "22012" "division by zero" ""',
        'true "42601" "syntax error at or near \\"SELEC\\"" ""',
        'true "42P01" "relation \\"missing_table\\" does not exist" ""',
        'true "22P02" "invalid input syntax for type integer: \\"seven\\"" ""',
        'true "23505" "duplicate key value violates unique constraint \\"u_pkey\\"" "Key (k)=(1) already exists."',
        '"42601"',
        '[[{"a":1}],"42P01",[{"a":3}]]',
        '"08001" true',
        '"08001" true',
        'true "08003" "the connection is closed" ""',
        '"TypeError"', '"TypeError"', '"TypeError"',
    ], "errors")


TRANSACTIONS = r"""
const db = new Postgres(CONNINFO);
const count = async () => (await db.query('SELECT count(*)::int AS n FROM accounts'))[0].n;
(async () => {
  await db.query('CREATE TABLE accounts (id int PRIMARY KEY, balance int CHECK (balance >= 0))');
  // Committed: the body's value is the transaction's.
  print(await db.transaction(async (tx) => {
    await tx.query('INSERT INTO accounts VALUES (1, 100), (2, 0)');
    return 'done';
  }));
  // Rolled back: the body's own error, and nothing of it stays.
  const oops = new Error('changed my mind');
  const got = await db.transaction(async (tx) => {
    await tx.query('INSERT INTO accounts VALUES (3, 5)');
    await tx.query('UPDATE accounts SET balance = balance + 50 WHERE id = 2');
    throw oops;
  }).then(() => 'committed?', (e) => e);
  print(got === oops, await count(), (await db.query('SELECT balance FROM accounts WHERE id = 2'))[0].balance);
  // A failed statement rolls back the transaction whose body rethrows ...
  await db.transaction(async (tx) => {
    await tx.query('UPDATE accounts SET balance = balance - 10 WHERE id = 2');
  }).then(() => print('committed?'), (e) => print(e.code));
  // ... and a COMMIT after a swallowed failure is answered as a rollback.
  await db.transaction(async (tx) => {
    await tx.query('INSERT INTO accounts VALUES (4, 1)');
    await tx.query('INSERT INTO accounts VALUES (4, 1)').then(null, () => {});
  }).then(() => print('committed?'), (e) => print(e.code, e.message));
  print(await count());
  // Plain statements made during a transaction wait behind it; a second
  // transaction waits for the first.
  const order = [];
  let later;
  const first = db.transaction(async (tx) => {
    later = tx;
    later.query('SELECT 1');
    await tx.query('UPDATE accounts SET balance = balance - 30 WHERE id = 1');
    order.push('first body');
    await new Promise((r) => setTimeout(r, 50));
    order.push('first end');
  });
  const second = db.transaction(async (tx) => {
    order.push('second body ' + (await tx.query('SELECT balance FROM accounts WHERE id = 1'))[0].balance);
  });
  const plain = db.query('SELECT balance FROM accounts WHERE id = 1').then((r) => order.push('plain ' + r[0].balance));
  await Promise.all([first, second, plain]);
  print(order);
  // The transaction's object is useless once it ended.
  await later.query('SELECT 1').then(() => print('ran?'), (e) => print(e.code, e.message));
  // A body that is not async, or throws at once, works the same.
  print(await db.transaction((tx) => 7), await db.transaction(() => { throw 8; }).then(null, (e) => e));
  db.close();
})().then(null, (e) => print('failed', e.message, e.code));
"""


def test_transactions(isle, pg):
    values = run_script(isle, TRANSACTIONS, pg.create_database("tx"))
    expect(values, [
        '"done"', 'true 2 0', '"23514"', '"25P02" "the transaction was rolled back after an error"', '2',
        '["first body","first end","second body 70","plain 70"]',
        '"25000" "the transaction has ended"', '7 8',
    ], "transactions")


RESTART = r"""
const db = new Postgres(CONNINFO);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const exists = (name) => File.readFile(name) !== undefined;
(async () => {
  await db.query('CREATE TABLE IF NOT EXISTS marks (n int)');
  // A transaction open when the server goes away: rejected, its later
  // statement never sent on the new connection, nothing of it committed.
  const tx = db.transaction(async (t) => {
    await t.query('INSERT INTO marks VALUES (1)');
    File.writeFile('in-transaction', '');
    while (!exists('restarted')) await sleep(20);
    return t.query('INSERT INTO marks VALUES (2)').then(() => 'sent', (e) => e.code);
  });
  const inFlight = [];
  const txResult = await tx.then(() => 'committed?', (e) => e.code);
  print('transaction', ['57P01', '08006'].includes(txResult) ? 'lost' : txResult);
  // Statements keep coming while the server restarts again: those that
  // meet the break are rejected, then the client reconnects by itself.
  File.writeFile('querying', '');
  const codes = new Set();
  let ok = 0, okAfterError = 0, failures = 0;
  const deadline = Date.now() + 30000;
  while (Date.now() < deadline && !(okAfterError > 20 && exists('restarted2'))) {
    try {
      const r = await db.query('SELECT $1::int AS n', [ok]);
      if (r[0].n !== ok) print('wrong answer');
      ++ok;
      if (failures > 0) ++okAfterError;
    } catch (e) {
      codes.add(['57P01', '08006', '08001', '57P03'].includes(e.code) ? 'expected' : e.code + ' ' + e.message);
      ++failures;
      await sleep(20);
    }
  }
  print('failures', failures > 0, Array.from(codes), 'recovered', okAfterError > 20);
  print((await db.query('SELECT count(*)::int AS n FROM marks'))[0].n);
  db.close();
})().then(null, (e) => print('failed', e.message, e.code));
"""


def test_restart(isle, pg):
    conninfo = pg.create_database("restart")

    def during(d):
        def wait(name):
            deadline = time.time() + 30
            while not os.path.exists(os.path.join(d, name)) and time.time() < deadline:
                time.sleep(0.02)
        wait("in-transaction")
        pg.restart()
        open(os.path.join(d, "restarted"), "w").close()
        wait("querying")
        time.sleep(0.3)
        pg.restart()
        open(os.path.join(d, "restarted2"), "w").close()
    values = run_script(isle, RESTART, conninfo, timeout=90, during=during)
    expect(values, ['"transaction" "lost"', '"failures" true ["expected"] "recovered" true', '0'],
           "server restart")


LOAD = r"""
const db = new Postgres(CONNINFO);
const other = new Postgres(CONNINFO);
(async () => {
  // 1,000 statements in flight on one connection, each with its answer.
  const all = [];
  for (let i = 0; i < 1000; ++i) all.push(db.query('SELECT $1::int * 2 AS n, $2::text AS s', [i, 'v' + i]));
  const rows = await Promise.all(all);
  print(rows.length, rows.every((r, i) => r[0].n === 2 * i && r[0].s === 'v' + i));
  // The server drops the connection (pg_terminate_backend) while a
  // statement runs: it is rejected with the server's code, and the next
  // statement gets a new backend.
  const pid = (await db.query('SELECT pg_backend_pid() AS p'))[0].p;
  const slow = db.query('SELECT pg_sleep(10)').then(() => 'finished?', (e) => e.code);
  const queued = db.query('SELECT 1 AS one').then(() => 'answered?', (e) => e.code);
  await new Promise((r) => setTimeout(r, 200));
  const killed = (await other.query('SELECT pg_terminate_backend($1) AS t', [pid]))[0].t;
  const code = await slow;
  print(killed, ['57P01', '08006'].includes(code), ['57P01', '08006'].includes(await queued));
  const pid2 = (await db.query('SELECT pg_backend_pid() AS p'))[0].p;
  print(pid2 !== pid);
  // An idle connection whose backend is terminated notices by itself.
  await other.query('SELECT pg_terminate_backend($1)', [pid2]);
  await new Promise((r) => setTimeout(r, 200));
  print((await db.query('SELECT 5 AS five'))[0].five);
  other.close();
  // An idle, unclosed connection does not keep the task alive.
})().then(null, (e) => print('failed', e.message, e.code));
"""


def test_load_and_drop(isle, pg):
    started = time.time()
    values = run_script(isle, LOAD, pg.conninfo(tcp=False), timeout=60)
    expect(values, ['1000 true', 'true true true', 'true', '5'], "in flight and dropped")
    check(time.time() - started < 20, "the script did not end after its last statement")


UNTRUSTED = r"""
print(typeof Postgres);
const child = new Task();
child.trusted = false;
child.activate();
child.execute('child.js').then(() => child.getExports()).then((e) => { print(e.kind); child.kill(); });
"""


def test_untrusted(isle, pg):
    values = run_script(isle, UNTRUSTED, pg.conninfo(),
                        files={"child.js": "exports = {kind: typeof Postgres};\n"})
    expect(values, ['"function"', '"undefined"'], "untrusted tasks")


SURROGATES = r"""
const db = new Postgres(CONNINFO);
(async () => {
  // A lone surrogate goes as U+FFFD (EF BF BD), in parameters and in the
  // SQL text: UTF-8 the server takes (it refuses the engine's raw ED A0 80
  // with 22021).
  for (const text of ['a\ud800b', '\udc00', 'x\ud83d', '\ud83d\ude00']) {
    const [r] = await db.query("SELECT $1::text AS t, encode(convert_to($1::text, 'UTF8'), 'hex') AS h",
                               [text]);
    print(r.t === text.replace(/[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g,
                               '\ufffd'), r.h);
  }
  print((await db.query("SELECT 'in the SQL \ud800' AS t"))[0].t === 'in the SQL \ufffd');
  db.close();
})().then(null, (e) => print('failed', e.message, e.code));
"""


def test_surrogates(isle, pg):
    values = run_script(isle, SURROGATES, pg.conninfo())
    expect(values, ['true "61efbfbd62"', 'true "efbfbd"', 'true "78efbfbd"', 'true "f09f9880"', 'true'],
           "lone surrogates as U+FFFD")


def main(args):
    with servers.Postgres() as pg:
        for test in (test_types, test_floats, test_errors, test_transactions, test_load_and_drop,
                     test_untrusted, test_surrogates, test_restart):
            test(args.isle, pg)


if __name__ == "__main__":
    run(main)
