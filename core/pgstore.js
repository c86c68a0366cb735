// The apps' store on PostgreSQL: the same interface, limits and errors as
// the LMDB store (store.js), for several hosts sharing one database.
//
// One table, isle_store (app, key, value), keys and values as bytea (the
// UTF-8 of the app's strings: PostgreSQL text cannot hold U+0000, and bytea
// compares bytewise, so listings come in LMDB's order). Each app's row with
// the empty key, which no app can use, holds the bytes the app uses (as
// decimal text). Every write first locks that row, then reads, checks the
// quota and writes in the same transaction, so writes of one app are
// serialized across all hosts and two hosts writing at once cannot pass the
// quota together. Serialization failures and deadlocks (40001, 40P01: a
// server run at SERIALIZABLE, or a distributed engine) are retried; a lost
// connection is not, since the write may or may not have committed.
(function () {
  const storeModule = require('store');
  const limits = storeModule.limits;
  const refuse = storeModule.refuse;

  const TABLE = 'isle_store';
  const USAGE_KEY = new Uint8Array(0);
  const MAX_ATTEMPTS = 10;
  const MAX_PENDING = 256;         // calls of one app waiting for the database
  const RETRIED = new Set(['40001', '40P01']);

  const encoder = new TextEncoder();
  const decoder = new TextDecoder();
  const bytes = (s) => encoder.encode(s);
  const text = (b) => decoder.decode(b);
  const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

  // A fixed set of connections, taken in turn; each runs one transaction at
  // a time and pipelines plain reads.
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

    // body(tx) in a transaction, again from the start after a
    // serialization failure.
    async transaction(body) {
      for (let attempt = 1; ; ++attempt) {
        try {
          return await this.take().transaction(body);
        } catch (e) {
          if (!(e && RETRIED.has(e.code)) || attempt >= MAX_ATTEMPTS) throw e;
          await sleep(Math.floor(Math.random() * 5 * attempt));
        }
      }
    }

    close() {
      for (const connection of this.connections) connection.close();
    }
  }

  // Creates the table when missing. Two hosts starting at once may race on
  // the catalog (23505, 42P07); the loser finds the table made.
  async function prepare(pool) {
    const sql = 'CREATE TABLE IF NOT EXISTS ' + TABLE +
      ' (app text NOT NULL, key bytea NOT NULL, value bytea NOT NULL, PRIMARY KEY (app, key))';
    try {
      await pool.query(sql);
    } catch (e) {
      if (!(e && (e.code === '23505' || e.code === '42P07'))) throw e;
      await pool.query(sql);
    }
  }

  // Locks the app's usage row (made at 0 when missing: an app without it
  // has no keys) and returns the bytes used.
  async function lockUsage(tx, app) {
    const rows = await tx.query('INSERT INTO ' + TABLE + ' (app, key, value) VALUES ($1, $2, $3) ' +
      'ON CONFLICT (app, key) DO UPDATE SET value = ' + TABLE + '.value RETURNING value',
    [app, USAGE_KEY, bytes('0')]);
    return Number(text(rows[0].value));
  }

  function writeUsage(tx, app, used) {
    return tx.query('UPDATE ' + TABLE + ' SET value = $3 WHERE app = $1 AND key = $2',
      [app, USAGE_KEY, bytes(String(used))]);
  }

  async function readValue(tx, app, key) {
    const rows = await tx.query('SELECT value FROM ' + TABLE + ' WHERE app = $1 AND key = $2', [app, key]);
    return rows.length === 0 ? undefined : rows[0].value;
  }

  function putValue(tx, app, key, value) {
    return tx.query('INSERT INTO ' + TABLE + ' (app, key, value) VALUES ($1, $2, $3) ' +
      'ON CONFLICT (app, key) DO UPDATE SET value = EXCLUDED.value', [app, key, value]);
  }

  function deleteValue(tx, app, key) {
    return tx.query('DELETE FROM ' + TABLE + ' WHERE app = $1 AND key = $2', [app, key]);
  }

  // The quota was passed: the transaction rolls back with this.
  class OverQuota {}

  function makeStore(pool, appName, quota, log) {
    const prefixBytes = utf8Length(appName + '/');
    // Counted like the LMDB store: the key's and value's UTF-8 and a fixed
    // overhead per key.
    const bytesOf = (keyBytes, valueBytes) => limits.KEY_OVERHEAD + keyBytes.length + valueBytes.length;
    let pending = 0;

    function keyError(key) {
      return storeModule.keyError(prefixBytes, key);
    }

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

    // Writes value (undefined: removes) when check(old bytes) allows it;
    // false when it does not. Quota as in the LMDB store: refused when the
    // write makes the app use more than its quota and more than before.
    function write(key, value, check) {
      const keyBytes = bytes(key);
      const valueBytes = value === undefined ? undefined : bytes(value);
      return pool.transaction(async (tx) => {
        const before = await lockUsage(tx, appName);
        const old = await readValue(tx, appName, keyBytes);
        if (!check(old)) return false;
        const after = before - (old === undefined ? 0 : bytesOf(keyBytes, old)) +
          (valueBytes === undefined ? 0 : bytesOf(keyBytes, valueBytes));
        if (after > quota && after > before) throw new OverQuota();
        // Removing what is not stored (a compare-and-set expecting it
        // absent) writes nothing and succeeds, as in the LMDB store.
        if (valueBytes === undefined && old === undefined) return true;
        const change = valueBytes === undefined ? deleteValue(tx, appName, keyBytes)
          : putValue(tx, appName, keyBytes, valueBytes);
        await Promise.all([change, writeUsage(tx, appName, after)]);
        return true;
      });
    }

    const sameBytes = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);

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
        if (typeof value !== 'string') return refuse('value must be a string');
        if (utf8Length(value) > limits.MAX_VALUE_BYTES) return refuse('value is too long');
        return run('set', () => write(key, value, () => true).then(() => undefined));
      },
      remove(key) {
        const problem = keyError(key);
        if (problem) return refuse(problem);
        return run('remove', () => write(key, undefined, (old) => old !== undefined));
      },
      compareAndSet(key, expected, value) {
        const problem = keyError(key);
        if (problem) return refuse(problem);
        if (expected !== undefined && typeof expected !== 'string') {
          return refuse('expected value must be a string or undefined');
        }
        if (value !== undefined && typeof value !== 'string') {
          return refuse('value must be a string or undefined');
        }
        if (value !== undefined && utf8Length(value) > limits.MAX_VALUE_BYTES) return refuse('value is too long');
        const expectedBytes = expected === undefined ? undefined : bytes(expected);
        return run('compareAndSet', () => write(key, value, (old) => old === undefined
          ? expectedBytes === undefined
          : expectedBytes !== undefined && sameBytes(old, expectedBytes)));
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
