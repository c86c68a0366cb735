// Finding apps and noticing changes to them by file metadata alone: a
// periodic look must stay cheap, so no file is ever read here, no link below
// an app's folder is followed, and a look lists at most LOOK_ENTRIES entries
// of the apps' folders, whatever they hold.
(function () {
  'use strict';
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

  // The file an app's task runs: app.mjs (an ES module) when the folder
  // holds one inside it, else app.js; null when it holds neither.
  function appFile(folder) {
    for (const name of ['app.mjs', 'app.js']) {
      if (inside(folder, folder + '/' + name)) return folder + '/' + name;
    }
    return null;
  }

  // The names of the apps in `directory`, sorted: folders with a valid name
  // that hold an app file inside them (appFile). Null when the directory
  // cannot be listed (a listing always holds "."), which is not the same
  // as no apps.
  function findApps(directory) {
    const names = [];
    const entries = File.readDirectory(directory);
    if (entries.length === 0) return null;
    for (const name of entries) {
      if (APP_NAME.test(name) && appFile(directory + '/' + name) !== null) names.push(name);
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
  // never gathered whole or sorted: it is read as it is spent, a folder's
  // own entries before those of its subfolders (a large subfolder cannot
  // hide a change of app.js). Symbolic links below the folder are described
  // (their own times), never followed. At most `budget` entries are
  // listed, `cut` telling that the budget ran out before the folder did.
  // The work is done a slice at a time (step), so that a look never holds
  // the host's loop for long.
  class Fingerprint {
    constructor(folder, budget = MAX_ENTRIES) {
      this.budget = budget;
      this.left = budget;
      this.count = 0;
      this.sumA = 0;
      this.sumB = 0;
      this.cut = false;
      this.work = 0;              // entries described so far
      // Folders being listed: {path, relative, depth, names, next, folders, nextFolder}.
      this.stack = [this.frame(folder, '', 0)];
    }

    frame(path, relative, depth) {
      return {path, relative, depth, names: null, next: 0, folders: [], nextFolder: 0};
    }

    // Describes up to `slice` entries; true once the fingerprint is complete.
    step(slice) {
      let room = slice;
      while (this.stack.length > 0 && room > 0) {
        const top = this.stack[this.stack.length - 1];
        if (top.names === null) {
          if (this.left <= 0) {
            this.cut = true;
            this.stack.pop();
            continue;
          }
          top.names = File.readDirectory(top.path, {limit: this.left});
          this.left -= top.names.length;
          if (this.left <= 0) this.cut = true;
        }
        if (top.next < top.names.length) {
          const name = top.names[top.next++];
          if (name === '.' || name === '..') continue;
          room -= 1;
          this.work += 1;
          const s = File.stat(top.path + '/' + name, {links: false});
          if (s === undefined) continue;
          this.add(top.relative + '/' + name + '\0' + s.type + '\0' + s.size + '\0' + s.mtime + '\0' +
            s.ctime + '\0' + s.mode);
          if (s.type === 'directory' && top.depth < MAX_DEPTH) top.folders.push(name);
          continue;
        }
        // Listed: its subfolders next.
        if (top.nextFolder < top.folders.length) {
          const name = top.folders[top.nextFolder++];
          this.stack.push(this.frame(top.path + '/' + name, top.relative + '/' + name, top.depth + 1));
          continue;
        }
        this.stack.pop();
      }
      return this.stack.length === 0;
    }

    add(description) {
      const [a, b] = hashes(description);
      this.count += 1;
      this.sumA = (this.sumA + a) >>> 0;
      this.sumB = (this.sumB + b) >>> 0;
    }

    get used() {
      return this.budget - Math.max(this.left, 0);
    }

    get text() {
      return this.count + ':' + this.sumA.toString(16) + ':' + this.sumB.toString(16);
    }
  }

  // The whole fingerprint of a folder at once: {text, used, cut}.
  function fingerprint(folder, budget = MAX_ENTRIES) {
    const print = new Fingerprint(folder, budget);
    print.step(Infinity);
    return print;
  }

  exports.APP_NAME = APP_NAME;
  exports.appFile = appFile;
  exports.MAX_ENTRIES = MAX_ENTRIES;
  exports.LOOK_ENTRIES = LOOK_ENTRIES;
  exports.inside = inside;
  exports.findApps = findApps;
  exports.fingerprint = fingerprint;
  exports.Fingerprint = Fingerprint;
})();
