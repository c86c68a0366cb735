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
// Sources are UTF-8, and a leading byte-order mark is dropped.
print('bom:', require('bom').first);
// Names with a folder or ".." are not neighbours: they resolve as in Node.js
// ("../core/util" is the same file run again as a Node.js module).
for (const name of ['sub/inner', '../core/util', 'x..y', '..']) {
  try { print(name, require(name)); } catch (e) { print(e.message); }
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
