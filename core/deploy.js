// Finding apps and noticing changes to them by file metadata alone: a
// periodic look must stay cheap, so no file is ever read here, no link below
// an app's folder is followed, and a look lists at most LOOK_ENTRIES entries
// of the apps' folders, whatever they hold.
(function () {
  // App names: letters, digits, '-' and '_', not starting with '-' (paths
  // under /-/ belong to the host).
  const APP_NAME = /^[A-Za-z0-9_][A-Za-z0-9_-]{0,63}$/;
  const MAX_DEPTH = 8;           // folders below this depth are not looked into
  const MAX_ENTRIES = 10000;     // entries listed per app, at most
  const LOOK_ENTRIES = 10000;    // entries listed per look, for all apps together

  // Whether `path` names a regular file whose real path, links resolved,
  // lies inside the real path of `folder` (which may itself be a link: the
  // apps directory is the operator's, what lies inside an app's folder its
  // author's).
  function inside(folder, path) {
    const root = File.realPath(folder);
    const real = File.realPath(path);
    if (root === undefined || real === undefined) return false;
    if (!real.startsWith(root === '/' ? '/' : root + '/')) return false;
    const s = File.stat(real);
    return s !== undefined && s.type === 'file';
  }

  // The names of the apps in `directory`, sorted: folders with a valid name
  // that hold a regular file app.js inside them. Null when the directory
  // cannot be listed (a listing always holds "."), which is not the same
  // as no apps.
  function findApps(directory) {
    const names = [];
    const entries = File.readDirectory(directory);
    if (entries.length === 0) return null;
    for (const name of entries) {
      if (!APP_NAME.test(name)) continue;
      const folder = directory + '/' + name;
      if (inside(folder, folder + '/app.js')) names.push(name);
    }
    return names.sort();
  }

  // 32-bit hashes of a text (FNV-1a, and the same walk with another
  // multiplier), for fingerprints that need no order.
  function hashes(s) {
    let a = 0x811c9dc5;
    let b = 0x9747b28c;
    for (let i = 0; i < s.length; i++) {
      const c = s.charCodeAt(i);
      a = Math.imul(a ^ c, 0x01000193);
      b = Math.imul(b ^ c, 0x5bd1e995);
    }
    return [a >>> 0, b >>> 0];
  }

  // A text that changes whenever a file of the folder is changed, added or
  // removed: the number of entries and two sums of hashes of each entry's
  // path, type, size, times and mode. Sums need no order, so the listing is
  // never gathered whole or sorted: it is read as it is spent. Symbolic
  // links below the folder are described (their own times), never
  // followed. At most `budget` entries are listed. Returns {text, used,
  // cut}: `cut` when the budget ran out before the folder did.
  function fingerprint(folder, budget = MAX_ENTRIES) {
    let left = budget;
    let count = 0;
    let sumA = 0;
    let sumB = 0;
    let cut = false;
    function walk(path, relative, depth) {
      if (left <= 0) {
        cut = true;
        return;
      }
      const names = File.readDirectory(path, {limit: left});
      left -= names.length;
      if (left <= 0) cut = true;
      for (const name of names) {
        if (name === '.' || name === '..') continue;
        const full = path + '/' + name;
        const s = File.stat(full, {links: false});
        if (s === undefined) continue;
        const rel = relative + '/' + name;
        const [a, b] = hashes(rel + '\0' + s.type + '\0' + s.size + '\0' + s.mtime + '\0' + s.ctime + '\0' + s.mode);
        count += 1;
        sumA = (sumA + a) >>> 0;
        sumB = (sumB + b) >>> 0;
        if (s.type === 'directory' && depth < MAX_DEPTH) walk(full, rel, depth + 1);
      }
    }
    walk(folder, '', 0);
    return {text: count + ':' + sumA.toString(16) + ':' + sumB.toString(16), used: budget - Math.max(left, 0), cut};
  }

  exports.APP_NAME = APP_NAME;
  exports.MAX_ENTRIES = MAX_ENTRIES;
  exports.LOOK_ENTRIES = LOOK_ENTRIES;
  exports.inside = inside;
  exports.findApps = findApps;
  exports.fingerprint = fingerprint;
})();
