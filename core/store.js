// Per-application views of the host's one database. Every key of an app is
// stored as "<app name>/<key>"; app names cannot hold "/", so no key an app
// can pass reaches into another app's space, and listings are filtered by
// the same prefix. Each app also has a byte quota, so that one app cannot
// fill the database for the others. Every key also counts a fixed overhead
// against the quota, which bounds the number of keys an app can hold and so
// the size of its listing.
//
// Pacing, the same for both backends (makePacer): each app's calls share a
// time budget of the host's work per turn of its loop, and, on a database
// server, a bound of calls in flight; calls beyond them wait for a later
// turn, and beyond a bound of waiting calls they are refused. A call that
// waits (or waits for the server) longer than the store timeout fails with
// an unavailable StoreError the app can catch. Failures of the database
// itself are the host's to log: a run of them is one outage (Health),
// logged when it starts and when it ends, never once per call.
(function () {
  'use strict';
  const MAX_KEY_BYTES = 511;       // the database's key size limit, prefix included
  const MAX_VALUE_BYTES = 64 * 1024;
  const KEY_OVERHEAD = 64;         // bytes counted for every key, besides its text
  const TURN_BUDGET_MS = 5;        // store work of one app per turn of the loop
  const MAX_WAITING = 256;         // calls of one app waiting for a later turn
  const QUIET_MS = 1000;           // an outage ends with a success this long after the last failure
  // The code of a StoreError for a store that cannot serve now (an outage,
  // a call past the store timeout): the same call may work later.
  const UNAVAILABLE = 'unavailable';

  // Errors go back to the app as plain objects: no host file names or lines.
  function refuse(message) {
    return Promise.reject({name: 'StoreError', message});
  }

  function unavailable(message) {
    return Promise.reject({name: 'StoreError', message, code: UNAVAILABLE});
  }

  // The database's health as the host's log tells it: the first failure
  // starts an outage (logged with its message), a success once no call has
  // failed for QUIET_MS ends it (logged with the count of failed calls).
  // write(level, text) writes a host line.
  class Health {
    constructor(write) {
      this.write = write;
      this.since = 0;              // when the outage began; 0: none
      this.failed = 0;
      this.lastFailure = 0;
    }

    failure(message) {
      const now = Date.now();
      this.lastFailure = now;
      if (this.since === 0) {
        this.since = now;
        this.failed = 0;
        this.write('WARN', 'host: store failing: ' + message);
      }
      this.failed += 1;
    }

    success() {
      if (this.since === 0) return;
      const now = Date.now();
      if (now - this.lastFailure < QUIET_MS) return;
      const seconds = ((now - this.since) / 1000).toFixed(1);
      this.write('INFO', 'host: store working again after ' + seconds + ' s (' + this.failed +
        ' store calls failed)');
      this.since = 0;
    }

    // A call that timed out waiting behind others of its app: the app's own
    // doing, unless the store is failing anyway, when it counts as failed.
    waitedOut() {
      if (this.since !== 0) this.failed += 1;
    }

    // Whether a call of the database failed at `time` or later.
    failedSince(time) {
      return this.lastFailure >= time;
    }
  }

  // Paces one app's calls (see the top). schedule(start, finish, cost)
  // makes a call: start() does the work (LMDB) or starts it and gives a
  // promise of its raw result (PostgreSQL); finish(raw), when given, turns
  // that result into the answer, within the same budget; cost(answer), when
  // given, is what the answer will cost the host past that (ms: sending it
  // to the app), charged to the turn. Gives the answer, or a promise of it. options: {concurrency: calls in flight (default no bound),
  // timeout: ms (default none), health: where a call that the database
  // did not answer in time counts as a failure}.
  function makePacer(options) {
    const concurrency = options.concurrency || Infinity;
    const timeout = options.timeout || 0;
    let turnStart = -1;
    let timerSet = false;
    let running = 0;               // started and not finished
    const waiting = [];            // calls not yet started
    const finishing = [];          // results that arrived past the budget

    function budgetLeft() {
      const now = Date.now();
      if (turnStart < 0) {
        turnStart = now;
        if (!timerSet) {
          timerSet = true;
          setTimeout(nextTurn, 0);
        }
      }
      return now - turnStart < TURN_BUDGET_MS;
    }

    // The turn's budget is measured from the app's first call in it; a
    // zero timer marks the next turn and runs what waits, results first.
    function nextTurn() {
      timerSet = false;
      turnStart = -1;
      drain();
    }

    function drain() {
      while (finishing.length > 0 && budgetLeft()) finishing.shift()();
      while (finishing.length === 0 && waiting.length > 0 && running < concurrency && budgetLeft()) {
        begin(waiting.shift());
      }
    }

    function settle(call, fulfilled, value) {
      if (call.done) return;
      call.done = true;
      if (call.timer !== null) clearTimeout(call.timer);
      if (fulfilled) {
        charge(call.cost, value);
        call.resolve(value);
      } else {
        call.reject(value);
      }
    }

    function charge(cost, answer) {
      if (cost && turnStart >= 0) turnStart -= cost(answer);
    }

    // A call past the timeout: the app hears at once; one the database has
    // not answered also counts against its health. What was started goes
    // on, holding its place among the calls in flight until it ends.
    function expire(call) {
      call.timer = null;
      const at = waiting.indexOf(call);
      if (at >= 0) {
        waiting.splice(at, 1);
        if (options.health) options.health.waitedOut();
      } else if (options.health && !call.answered) {
        options.health.failure('a store call took longer than ' + timeout / 1000 + ' s');
      }
      settle(call, false, {name: 'StoreError', message: 'store call timed out; try again later',
        code: UNAVAILABLE});
    }

    // Runs a call's finish (or passes its failure on), then lets the next
    // call start.
    function complete(call, fulfilled, raw) {
      running -= 1;
      if (!call.done) {
        if (fulfilled && call.finish) {
          try {
            settle(call, true, call.finish(raw));
          } catch (e) {
            settle(call, false, e);
          }
        } else {
          settle(call, fulfilled, raw);
        }
      }
      drain();
    }

    function begin(call) {
      running += 1;
      let started;
      try {
        started = call.start();
      } catch (e) {
        running -= 1;
        return settle(call, false, e);
      }
      if (!(started instanceof Promise)) {
        running -= 1;
        return settle(call, true, call.finish ? call.finish(started) : started);
      }
      started.then((raw) => {
        call.answered = true;
        if (finishing.length === 0 && budgetLeft()) return complete(call, true, raw);
        finishing.push(() => complete(call, true, raw));
      }, (e) => {
        call.answered = true;
        complete(call, false, e);
      });
    }

    const free = () => waiting.length === 0 && finishing.length === 0 && running < concurrency && budgetLeft();

    return function schedule(start, finish, cost) {
      // Synchronous work within the budget is done at once: no promise.
      if (concurrency === Infinity && free()) {
        const value = start();
        const answer = finish ? finish(value) : value;
        charge(cost, answer);
        return answer;
      }
      if (waiting.length >= MAX_WAITING) return refuse('too many store calls waiting; try again later');
      return new Promise((resolve, reject) => {
        const call = {start, finish, cost, resolve, reject, done: false, answered: false, timer: null};
        if (timeout > 0) call.timer = setTimeout(() => expire(call), timeout);
        if (free()) begin(call);
        else waiting.push(call);
      });
    };
  }

  function makeStore(db, appName, quota, health, options) {
    const prefix = appName + '/';
    const prefixBytes = utf8Length(prefix);
    let used = -1;                 // bytes of keys and values, counted on first write
    const bytesOf = (key, value) => KEY_OVERHEAD + utf8Length(key) + utf8Length(value);

    const keyError = (key) => checkKey(prefixBytes, key);

    function ownKeys() {
      const keys = db.getAll(prefix);
      for (let i = 0; i < keys.length; i++) keys[i] = keys[i].slice(prefix.length);
      return keys;
    }

    function usage() {
      if (used < 0) {
        used = 0;
        for (const k of ownKeys()) {
          const v = db.get(prefix + k);
          if (v !== undefined) used += bytesOf(k, v);
        }
      }
      return used;
    }

    // A failure of the database: the host's log tells of it (once per
    // outage), the app gets a StoreError.
    let failedNow = false;
    function failed(what, e) {
      failedNow = true;
      health.failure(what + ' failed: ' + String(e && e.message));
      return refuse(what + ' failed');
    }

    const direct = {
      get(key) {
        const problem = keyError(key);
        if (problem) return refuse(problem);
        try {
          return db.get(prefix + key);
        } catch (e) {
          return failed('get', e);
        }
      },
      set(key, value) {
        const problem = keyError(key);
        if (problem) return refuse(problem);
        const wrong = checkValue(value);
        if (wrong) return refuse(wrong);
        try {
          const old = db.get(prefix + key);
          const before = usage();
          const after = before - (old === undefined ? 0 : bytesOf(key, old)) + bytesOf(key, value);
          if (after > quota && after > before) return refuse('store quota exceeded');
          db.set(prefix + key, value);
          used = after;
        } catch (e) {
          used = -1;
          return failed('set', e);
        }
        return undefined;
      },
      remove(key) {
        const problem = keyError(key);
        if (problem) return refuse(problem);
        try {
          const old = db.get(prefix + key);
          if (old === undefined) return false;
          db.remove(prefix + key);
          if (used >= 0) used -= bytesOf(key, old);
          return true;
        } catch (e) {
          used = -1;
          return failed('remove', e);
        }
      },
      // Writes value (undefined: removes the key) only if the key holds
      // expected (undefined: the key is not stored); a promise of whether
      // it wrote. The check and the write are one database transaction.
      compareAndSet(key, expected, value) {
        const problem = keyError(key);
        if (problem) return refuse(problem);
        const wrong = checkSwap(expected, value);
        if (wrong) return refuse(wrong);
        try {
          const before = usage();
          const oldBytes = expected === undefined ? 0 : bytesOf(key, expected);
          const after = before - oldBytes + (value === undefined ? 0 : bytesOf(key, value));
          if (after > quota && after > before) return refuse('store quota exceeded');
          const swapped = db.compareAndSet(prefix + key, expected, value);
          if (swapped) used = after;
          return swapped;
        } catch (e) {
          used = -1;
          return failed('compareAndSet', e);
        }
      },
      getAll() {
        try {
          return ownKeys();
        } catch (e) {
          return failed('getAll', e);
        }
      }
    };

    const schedule = makePacer({timeout: options.timeout});
    const store = {};
    for (const name of Object.keys(direct)) {
      const call = direct[name];
      const cost = name === 'getAll' ? listingCost : undefined;
      store[name] = (...args) => schedule(() => {
        failedNow = false;
        const result = call(...args);
        if (!failedNow) health.success();
        return result;
      }, undefined, cost);
    }
    return store;
  }

  // What sending a listing to the app costs the host, in ms: about 0.2 us
  // a key.
  function listingCost(keys) {
    return Array.isArray(keys) ? keys.length / 5000 : 0;
  }

  // The argument checks, shared with the other backend: each gives the
  // refusal's text, or null. prefixBytes: the bytes of "<app name>/".
  function checkKey(prefixBytes, key) {
    if (typeof key !== 'string') return 'key must be a string';
    if (key.length === 0) return 'key must not be empty';
    if (prefixBytes + utf8Length(key) > MAX_KEY_BYTES) return 'key is too long';
    return null;
  }

  function checkValue(value) {
    if (typeof value !== 'string') return 'value must be a string';
    return utf8Length(value) > MAX_VALUE_BYTES ? 'value is too long' : null;
  }

  // compareAndSet's expected value and value (undefined allowed for both).
  function checkSwap(expected, value) {
    if (expected !== undefined && typeof expected !== 'string') {
      return 'expected value must be a string or undefined';
    }
    if (value === undefined) return null;
    if (typeof value !== 'string') return 'value must be a string or undefined';
    return utf8Length(value) > MAX_VALUE_BYTES ? 'value is too long' : null;
  }

  exports.makeStore = makeStore;
  exports.makePacer = makePacer;
  exports.listingCost = listingCost;
  exports.Health = Health;
  exports.UNAVAILABLE = UNAVAILABLE;
  exports.unavailable = unavailable;
  exports.checkKey = checkKey;
  exports.checkValue = checkValue;
  exports.checkSwap = checkSwap;
  exports.refuse = refuse;
  exports.limits = {MAX_KEY_BYTES, MAX_VALUE_BYTES, KEY_OVERHEAD};
})();
