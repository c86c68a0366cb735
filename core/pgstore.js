// The apps' store on PostgreSQL: the same interface, limits and errors as
// the LMDB store (store.js), for several hosts sharing one database.
//
// One table, isle_store (app, key, value), keys and values as bytea (the
// UTF-8 of the app's strings: PostgreSQL text cannot hold U+0000, and bytea
// compares bytewise, so listings come in LMDB's order). Each app's row with
// the empty key, which no app can use, holds the bytes the app uses (as
// decimal text). Every write is one call of the function isle_store_write,
// one transaction on the server: it locks that row, then reads the key,
// checks the quota and writes, so writes of one app are serialized across
// all hosts and two hosts writing at once cannot pass the quota together;
// one round trip, so the lock is held only as long as the server needs.
// Serialization failures and deadlocks (40001, 40P01: a server run at
// SERIALIZABLE, or a distributed engine) are retried; a lost connection is
// not, since the write may or may not have committed.
(function () {
  'use strict';
  const storeModule = require('store');
  const limits = storeModule.limits;
  const refuse = storeModule.refuse;

  const TABLE = 'isle_store';
  const USAGE_KEY = new Uint8Array(0);
  const MAX_ATTEMPTS = 10;
  const MAX_PENDING = 256;         // calls of one app waiting for the database
  const RETRIED = new Set(['40001', '40P01']);

  // Modes of isle_store_write and what it answers.
  const SET = 0;
  const REMOVE = 1;
  const COMPARE = 2;
  const WRITTEN = 1;
  const OVER_QUOTA = -1;

  // Each statement of a VOLATILE function takes a fresh snapshot: once the
  // usage row is locked, the read of the key sees the last committed value.
  const WRITE_FUNCTION = `
CREATE OR REPLACE FUNCTION isle_store_write(p_app text, p_key bytea, p_value bytea,
    p_expected bytea, p_mode int, p_quota bigint, p_overhead int) RETURNS int
LANGUAGE plpgsql VOLATILE AS $$
DECLARE
  used bigint;
  old bytea;
  after bigint;
BEGIN
  INSERT INTO ${TABLE} AS s (app, key, value) VALUES (p_app, '\\x'::bytea, convert_to('0', 'UTF8'))
    ON CONFLICT (app, key) DO UPDATE SET value = s.value
    RETURNING convert_from(s.value, 'UTF8')::bigint INTO used;
  SELECT value INTO old FROM ${TABLE} WHERE app = p_app AND key = p_key;
  IF p_mode = ${REMOVE} AND old IS NULL THEN RETURN 0; END IF;
  IF p_mode = ${COMPARE} AND old IS DISTINCT FROM p_expected THEN RETURN 0; END IF;
  after := used - CASE WHEN old IS NULL THEN 0 ELSE p_overhead + length(p_key) + length(old) END
    + CASE WHEN p_value IS NULL THEN 0 ELSE p_overhead + length(p_key) + length(p_value) END;
  IF after > p_quota AND after > used THEN RETURN ${OVER_QUOTA}; END IF;
  IF p_value IS NULL THEN
    DELETE FROM ${TABLE} WHERE app = p_app AND key = p_key;
  ELSE
    INSERT INTO ${TABLE} (app, key, value) VALUES (p_app, p_key, p_value)
      ON CONFLICT (app, key) DO UPDATE SET value = EXCLUDED.value;
  END IF;
  IF after <> used THEN
    UPDATE ${TABLE} SET value = convert_to(after::text, 'UTF8') WHERE app = p_app AND key = '\\x'::bytea;
  END IF;
  RETURN ${WRITTEN};
END $$`;

  const encoder = new TextEncoder();
  const decoder = new TextDecoder();
  const bytes = (s) => encoder.encode(s);
  const text = (b) => decoder.decode(b);
  const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
  const retried = (e) => e && RETRIED.has(e.code);

  // A fixed set of connections, taken in turn; each pipelines its
  // statements and runs one transaction at a time.
  class Pool {
    constructor(conninfo, size) {
      this.connections = [];
      for (let i = 0; i < size; ++i) this.connections.push(new Postgres(conninfo));
      this.next = 0;
    }

    take() {
      const connection = this.connections[this.next];
      this.next = (this.next + 1) % this.connections.length;
      return connection;
    }

    query(sql, params) {
      return this.take().query(sql, params);
    }

    // run() again after a serialization failure, a few times.
    async retrying(run) {
      for (let attempt = 1; ; ++attempt) {
        try {
          return await run();
        } catch (e) {
          if (!retried(e) || attempt >= MAX_ATTEMPTS) throw e;
          await sleep(Math.floor(Math.random() * 5 * attempt));
        }
      }
    }

    transaction(body) {
      return this.retrying(() => this.take().transaction(body));
    }

    close() {
      for (const connection of this.connections) connection.close();
    }
  }

  // Creates the table and the write function when missing. Two hosts
  // starting at once may race on the catalog (23505, 42P07, XX000 "tuple
  // concurrently updated"); the loser tries once more.
  async function prepare(pool) {
    const table = 'CREATE TABLE IF NOT EXISTS ' + TABLE +
      ' (app text NOT NULL, key bytea NOT NULL, value bytea NOT NULL, PRIMARY KEY (app, key))';
    for (const sql of [table, WRITE_FUNCTION]) {
      try {
        await pool.query(sql);
      } catch (e) {
        if (!(e && ['23505', '42P07', 'XX000'].includes(e.code))) throw e;
        await sleep(50);
        await pool.query(sql);
      }
    }
  }

  async function readValue(db, app, key) {
    const rows = await db.query('SELECT value FROM ' + TABLE + ' WHERE app = $1 AND key = $2', [app, key]);
    return rows.length === 0 ? undefined : rows[0].value;
  }

  function putValue(tx, app, key, value) {
    return tx.query('INSERT INTO ' + TABLE + ' (app, key, value) VALUES ($1, $2, $3) ' +
      'ON CONFLICT (app, key) DO UPDATE SET value = EXCLUDED.value', [app, key, value]);
  }

  // The quota was passed.
  class OverQuota {}

  function makeStore(pool, appName, quota, log) {
    const prefixBytes = utf8Length(appName + '/');
    let pending = 0;

    const keyError = (key) => storeModule.checkKey(prefixBytes, key);

    function failed(what, e) {
      log(what + ' failed:', String(e && e.message));
      return refuse(what + ' failed');
    }

    // Runs one call against the database, refusing beyond the bound of
    // calls in flight.
    function run(what, call) {
      if (pending >= MAX_PENDING) return refuse('too many store calls waiting; try again later');
      ++pending;
      return call().then((value) => {
        --pending;
        return value;
      }, (e) => {
        --pending;
        if (e instanceof OverQuota) return refuse('store quota exceeded');
        return failed(what, e);
      });
    }

    // Whether it wrote. Quota as in the LMDB store (counted the same way):
    // refused when the write makes the app use more than its quota and
    // more than before.
    async function write(mode, key, expected, value) {
      const params = [appName, bytes(key), value === undefined ? null : bytes(value),
        expected === undefined ? null : bytes(expected), mode, quota, limits.KEY_OVERHEAD];
      const rows = await pool.retrying(() => pool.query(
        'SELECT isle_store_write($1, $2, $3, $4, $5, $6, $7) AS r', params));
      if (rows[0].r === OVER_QUOTA) throw new OverQuota();
      return rows[0].r === WRITTEN;
    }

    return {
      get(key) {
        const problem = keyError(key);
        if (problem) return refuse(problem);
        return run('get', async () => {
          const value = await readValue(pool, appName, bytes(key));
          return value === undefined ? undefined : text(value);
        });
      },
      set(key, value) {
        const problem = keyError(key);
        if (problem) return refuse(problem);
        const wrong = storeModule.checkValue(value);
        if (wrong) return refuse(wrong);
        return run('set', () => write(SET, key, undefined, value).then(() => undefined));
      },
      remove(key) {
        const problem = keyError(key);
        if (problem) return refuse(problem);
        return run('remove', () => write(REMOVE, key, undefined, undefined));
      },
      compareAndSet(key, expected, value) {
        const problem = keyError(key);
        if (problem) return refuse(problem);
        const wrong = storeModule.checkSwap(expected, value);
        if (wrong) return refuse(wrong);
        return run('compareAndSet', () => write(COMPARE, key, expected, value));
      },
      getAll() {
        return run('getAll', async () => {
          // The app's key range, past its usage row (the empty key).
          const rows = await pool.query('SELECT key FROM ' + TABLE + ' WHERE app = $1 AND key > $2 ORDER BY key',
            [appName, USAGE_KEY]);
          return rows.map((row) => text(row.key));
        });
      }
    };
  }

  // Copies every pair of an LMDB store (keys "<app>/<key>") into the table,
  // replacing what is there under the same keys, and counts each app's
  // usage anew; one transaction. Returns {keys, apps}.
  async function migrate(database, pool) {
    await prepare(pool);
    const pairs = [];
    for (const name of database.getAll()) {
      const slash = name.indexOf('/');
      if (slash <= 0 || slash === name.length - 1) continue;
      const value = database.get(name);
      if (value === undefined) continue;
      pairs.push([name.slice(0, slash), bytes(name.slice(slash + 1)), bytes(value)]);
    }
    const apps = new Set(pairs.map((p) => p[0]));
    await pool.transaction(async (tx) => {
      await Promise.all(pairs.map(([app, key, value]) => putValue(tx, app, key, value)));
      for (const app of apps) {
        await tx.query('DELETE FROM ' + TABLE + ' WHERE app = $1 AND key = $2', [app, USAGE_KEY]);
        const rows = await tx.query('SELECT coalesce(sum($3::int + length(key) + length(value)), 0)::text AS used FROM ' +
          TABLE + ' WHERE app = $1 AND key > $2', [app, USAGE_KEY, limits.KEY_OVERHEAD]);
        await writeUsageRow(tx, app, rows[0].used);
      }
    });
    return {keys: pairs.length, apps: apps.size};
  }

  function writeUsageRow(tx, app, used) {
    return tx.query('INSERT INTO ' + TABLE + ' (app, key, value) VALUES ($1, $2, $3)', [app, USAGE_KEY, bytes(used)]);
  }

  exports.Pool = Pool;
  exports.prepare = prepare;
  exports.makeStore = makeStore;
  exports.migrate = migrate;
})();
