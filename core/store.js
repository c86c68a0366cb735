// Per-application views of the host's one database. Every key of an app is
// stored as "<app name>/<key>"; app names cannot hold "/", so no key an app
// can pass reaches into another app's space, and listings are filtered by
// the same prefix. Each app also has a byte quota, so that one app cannot
// fill the database for the others. Every key also counts a fixed overhead
// against the quota, which bounds the number of keys an app can hold and so
// the size of its listing. Each app's calls share a time budget per turn of
// the host's loop: calls beyond it wait for a later turn, and beyond a
// bound of waiting calls they are refused.
(function () {
  'use strict';
  const MAX_KEY_BYTES = 511;       // the database's key size limit, prefix included
  const MAX_VALUE_BYTES = 64 * 1024;
  const KEY_OVERHEAD = 64;         // bytes counted for every key, besides its text
  const TURN_BUDGET_MS = 5;        // store work of one app per turn of the loop
  const MAX_WAITING = 256;         // calls of one app waiting for a later turn

  // Errors go back to the app as plain objects: no host file names or lines.
  function refuse(message) {
    return Promise.reject({name: 'StoreError', message});
  }

  function makeStore(db, appName, quota, log) {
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

    function failed(what, e) {
      log(what + ' failed:', String(e && e.message));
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

    // The turn's budget is measured from the app's first call in it; a
    // zero timer marks the next turn and runs what waits.
    let turnStart = -1;
    let timerSet = false;
    const waiting = [];
    function nextTurn() {
      timerSet = false;
      turnStart = -1;
      while (waiting.length > 0 && budgetLeft()) {
        const next = waiting.shift();
        next.resolve(next.call());
      }
    }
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
    function scheduled(call) {
      if (waiting.length === 0 && budgetLeft()) return call();
      if (waiting.length >= MAX_WAITING) return refuse('too many store calls waiting; try again later');
      return new Promise((resolve) => waiting.push({call, resolve}));
    }

    const store = {};
    for (const name of Object.keys(direct)) {
      store[name] = (...args) => scheduled(() => direct[name](...args));
    }
    return store;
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
  exports.checkKey = checkKey;
  exports.checkValue = checkValue;
  exports.checkSwap = checkSwap;
  exports.refuse = refuse;
  exports.limits = {MAX_KEY_BYTES, MAX_VALUE_BYTES, KEY_OVERHEAD};
})();
