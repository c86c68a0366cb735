// Per-application views of the host's one database. Every key of an app is
// stored as "<app name>/<key>"; app names cannot hold "/", so no key an app
// can pass reaches into another app's space, and listings are filtered by
// the same prefix. Each app also has a byte quota, so that one app cannot
// fill the database for the others.
(function () {
  const MAX_KEY_BYTES = 511;       // the database's key size limit, prefix included
  const MAX_VALUE_BYTES = 64 * 1024;

  // Errors go back to the app as plain objects: no host file names or lines.
  function refuse(message) {
    return Promise.reject({name: 'StoreError', message});
  }

  function makeStore(db, appName, quota, log) {
    const prefix = appName + '/';
    const prefixBytes = utf8Length(prefix);
    let used = -1;                 // bytes of keys and values, counted on first write

    function keyError(key) {
      if (typeof key !== 'string') return 'key must be a string';
      if (key.length === 0) return 'key must not be empty';
      if (prefixBytes + utf8Length(key) > MAX_KEY_BYTES) return 'key is too long';
      return null;
    }

    function ownKeys() {
      const keys = [];
      for (const k of db.getAll()) {
        if (k.startsWith(prefix)) keys.push(k.slice(prefix.length));
      }
      return keys;
    }

    function usage() {
      if (used < 0) {
        used = 0;
        for (const k of ownKeys()) {
          const v = db.get(prefix + k);
          used += utf8Length(k) + (v === undefined ? 0 : utf8Length(v));
        }
      }
      return used;
    }

    function failed(what, e) {
      log(what + ' failed:', String(e && e.message));
      return refuse(what + ' failed');
    }

    return {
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
        if (typeof value !== 'string') return refuse('value must be a string');
        const valueBytes = utf8Length(value);
        if (valueBytes > MAX_VALUE_BYTES) return refuse('value is too long');
        try {
          const old = db.get(prefix + key);
          const before = usage();
          const keyBytes = utf8Length(key);
          const after = before - (old === undefined ? 0 : keyBytes + utf8Length(old)) + keyBytes + valueBytes;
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
          if (used >= 0) used -= utf8Length(key) + utf8Length(old);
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
        if (expected !== undefined && typeof expected !== 'string') {
          return refuse('expected value must be a string or undefined');
        }
        if (value !== undefined && typeof value !== 'string') {
          return refuse('value must be a string or undefined');
        }
        const valueBytes = value === undefined ? 0 : utf8Length(value);
        if (valueBytes > MAX_VALUE_BYTES) return refuse('value is too long');
        try {
          const before = usage();
          const keyBytes = utf8Length(key);
          const oldBytes = expected === undefined ? 0 : keyBytes + utf8Length(expected);
          const after = before - oldBytes + (value === undefined ? 0 : keyBytes + valueBytes);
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
  }

  // What another backend shares with this one: the limits, the error form
  // and the key check (prefixBytes: the bytes of "<app name>/").
  function keyError(prefixBytes, key) {
    if (typeof key !== 'string') return 'key must be a string';
    if (key.length === 0) return 'key must not be empty';
    if (prefixBytes + utf8Length(key) > MAX_KEY_BYTES) return 'key is too long';
    return null;
  }

  exports.makeStore = makeStore;
  exports.keyError = keyError;
  exports.refuse = refuse;
  exports.limits = {MAX_KEY_BYTES, MAX_VALUE_BYTES, KEY_OVERHEAD: 0};
})();
