// path: core/core.js
// Modules load once from the main script's directory, share the global
// object (top-level declarations become globals), and publish through the
// global exports. A module that cannot be read, compiled or run throws an
// Error naming it and its path, every time: failures are not cached.
exports = 'main exports';
const util = require('util');
print(util, require('util.js') === util);
print(require('a'));
print(require('replacer'), typeof exports, exports);
const t = require('utf8').text;
print(t.length, t.charCodeAt(0), t.charCodeAt(1));
// Files are byte strings: a byte-order mark is three characters of source.
try { require('bom'); } catch (e) { print('bom:', e.cause.name); }
for (const name of ['sub/inner', '../core/util', 'x..y', '..']) {
  try { require(name); } catch (e) { print(e.message); }
}
for (const name of ['missing', 'missing', 'broken', 'broken', 'throws', 'throws']) {
  try {
    require(name);
  } catch (e) {
    print(e.name, e.message, e.cause && e.cause.name, exports);
  }
}
File.makeDirectory('core/unreadable.js');
try { require('unreadable'); } catch (e) { print(e.message); }
try { require({toString() { throw new Error('no name'); }}); } catch (e) { print(e.message); }
print(require('util') === util);
