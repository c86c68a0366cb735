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
//
// Each app's calls are paced as on LMDB (store.js's makePacer), and each app
// has at most a quarter of the pool's connections' worth of statements in
// flight (at least 2); a statement goes to the connection with the fewest in flight, so
// one app's flood leaves connections free for the others. A listing comes
// back as one value (its keys joined in one bytea), which the host takes
// apart within the app's budget. Connection failures and statements
// past the store timeout reject with an unavailable StoreError.
(function () {
  'use strict';
  const storeModule = require('store');
  const limits = storeModule.limits;
  const refuse = storeModule.refuse;

  const TABLE = 'isle_store';
  const USAGE_KEY = new Uint8Array(0);
  const MAX_ATTEMPTS = 10;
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

  // A fixed set of connections; each pipelines its statements and runs one
  // transaction at a time. A statement goes to the connection with the
  // fewest statements in flight (the first of them, counting from the one
  // after the last taken).
  class Pool {
    constructor(conninfo, size) {
      this.connections = [];
      this.busy = [];
      for (let i = 0; i < size; ++i) {
        this.connections.push(new Postgres(conninfo));
        this.busy.push(0);
      }
      this.next = 0;
    }

    get size() {
      return this.connections.length;
    }

    // Index of the connection to use next.
    pick() {
      const n = this.connections.length;
      let best = this.next;
      for (let k = 1; k < n; ++k) {
        const i = (this.next + k) % n;
        if (this.busy[i] < this.busy[best]) best = i;
      }
      this.next = (best + 1) % n;
      return best;
    }

    // body(connection) on the least busy connection, counted while its
    // promise is pending.
    using(body) {
      const i = this.pick();
      this.busy[i] += 1;
      const done = () => {
        this.busy[i] -= 1;
      };
      let pending;
      try {
        pending = body(this.connections[i]);
      } catch (e) {
        done();
        throw e;
      }
      pending.then(done, done);
      return pending;
    }

    query(sql, params) {
      return this.using((connection) => connection.query(sql, params));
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
      return this.retrying(() => this.using((connection) => connection.transaction(body)));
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

  // Errors that say the server cannot be reached or cannot serve now
  // (connection classes 08, shutdown and too many connections): the same
  // call may work later.
  function unreachable(e) {
    const code = e && typeof e.code === 'string' ? e.code : '';
    return code.startsWith('08') || code.startsWith('57P0') || code === '53300';
  }

  // The keys of a listing, joined by 0xff (a byte UTF-8 never holds).
  // Where every byte is ASCII or a separator, the whole decodes to as many
  // characters as it has bytes, each separator to U+FFFD: one decode and
  // one split; otherwise each key is decoded alone.
  function splitKeys(packed) {
    if (!(packed instanceof Uint8Array) || packed.length === 0) return [];
    const whole = text(packed);
    if (whole.length === packed.length) return whole.split('\ufffd');
    const keys = [];
    for (let from = 0; ;) {
      const to = packed.indexOf(0xff, from);
      keys.push(text(packed.subarray(from, to < 0 ? packed.length : to)));
      if (to < 0) return keys;
      from = to + 1;
    }
  }

  // options: {timeout: ms of the store timeout, concurrency: statements of
  // one app in flight}.
  function makeStore(pool, appName, quota, health, options) {
    const prefixBytes = utf8Length(appName + '/');
    const schedule = storeModule.makePacer({
      concurrency: options.concurrency || Math.max(2, Math.floor(pool.size / 4)),
      timeout: options.timeout,
      health
    });

    const keyError = (key) => storeModule.checkKey(prefixBytes, key);

    // A failure of the database: the host's log tells of it (once per
    // outage), the app gets a StoreError.
    function failed(what, e) {
      const message = String(e && e.message);
      if (unreachable(e)) {
        health.failure(what + ' failed: ' + message);
        return storeModule.unavailable('store unavailable; try again later');
      }
      health.failure(what + ' failed: ' + message + ' (' + String(e && e.code) + ')');
      return refuse(what + ' failed');
    }

    // One paced call against the database: start() gives a promise of the
    // raw result, finish(raw) the answer.
    function run(what, start, finish, cost) {
      const result = schedule(start, (raw) => {
        health.success();
        return finish ? finish(raw) : raw;
      }, cost);
      return result.then(undefined, (e) => {
        if (e instanceof OverQuota) return refuse('store quota exceeded');
        // The pacer's own refusals and timeouts are for the app as they are.
        if (e && e.name === 'StoreError') return Promise.reject(e);
        return failed(what, e);
      });
    }

    // Whether it wrote. Quota as in the LMDB store (counted the same way):
    // refused when the write makes the app use more than its quota and
    // more than before.
    function write(mode, key, expected, value) {
      const params = [appName, bytes(key), value === undefined ? null : bytes(value),
        expected === undefined ? null : bytes(expected), mode, quota, limits.KEY_OVERHEAD];
      return pool.retrying(() => pool.query('SELECT isle_store_write($1, $2, $3, $4, $5, $6, $7) AS r', params))
        .then((rows) => {
          if (rows[0].r === OVER_QUOTA) throw new OverQuota();
          return rows[0].r === WRITTEN;
        });
    }

    return {
      get(key) {
        const problem = keyError(key);
        if (problem) return refuse(problem);
        return run('get', () => readValue(pool, appName, bytes(key)),
          (value) => value === undefined ? undefined : text(value));
      },
      set(key, value) {
        const problem = keyError(key);
        if (problem) return refuse(problem);
        const wrong = storeModule.checkValue(value);
        if (wrong) return refuse(wrong);
        return run('set', () => write(SET, key, undefined, value), () => undefined);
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
        // The app's key range, past its usage row (the empty key), as one value.
        return run('getAll', () => pool.query("SELECT string_agg(key, '\\xff'::bytea ORDER BY key) AS keys FROM " +
          TABLE + ' WHERE app = $1 AND key > $2', [appName, USAGE_KEY]),
        (rows) => splitKeys(rows[0] && rows[0].keys), storeModule.listingCost);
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
