// Finding apps and noticing changes to them by file metadata alone: a
// periodic look must stay cheap, so no file is ever read here.
(function () {
  'use strict';
  // App names: letters, digits, '-' and '_', not starting with '-' (paths
  // under /-/ belong to the host).
  const APP_NAME = /^[A-Za-z0-9_][A-Za-z0-9_-]{0,63}$/;
  const MAX_DEPTH = 8;           // folders below this depth are not looked into
  const MAX_ENTRIES = 10000;     // entries looked at per app, at most

  // The names of the apps in `directory`, sorted: folders with a valid name
  // that hold a regular file app.js. Null when the directory cannot be
  // listed (a listing always holds "."), which is not the same as no apps.
  function findApps(directory) {
    const names = [];
    const entries = File.readDirectory(directory);
    if (entries.length === 0) return null;
    for (const name of entries) {
      if (!APP_NAME.test(name)) continue;
      const s = File.stat(directory + '/' + name + '/app.js');
      if (s !== undefined && s.type === 'file') names.push(name);
    }
    return names.sort();
  }

  // A text that changes whenever a file of the folder is changed, added or
  // removed: each entry's path, type, size and times, in a fixed order.
  function fingerprint(folder) {
    const parts = [];
    let budget = MAX_ENTRIES;
    function walk(path, relative, depth) {
      const names = File.readDirectory(path).filter((n) => n !== '.' && n !== '..').sort();
      for (const name of names) {
        if (--budget < 0) return;
        const full = path + '/' + name;
        const s = File.stat(full);
        if (s === undefined) continue;
        const rel = relative + '/' + name;
        parts.push(rel + '\0' + s.type + '\0' + s.size + '\0' + s.mtime + '\0' + s.ctime + '\0' + s.mode);
        if (s.type === 'directory' && depth < MAX_DEPTH) walk(full, rel, depth + 1);
      }
    }
    walk(folder, '', 0);
    return parts.join('\n');
  }

  exports.APP_NAME = APP_NAME;
  exports.findApps = findApps;
  exports.fingerprint = fingerprint;
})();
