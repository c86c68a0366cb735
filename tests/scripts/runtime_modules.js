// path: core/core.js
// Modules load once from the main script's directory, share the global
// object (top-level declarations become globals), and publish through the
// global exports.
exports = 'main exports';
const util = require('util');
print(util, require('util.js') === util);
print(require('a'));
print(require('replacer'), typeof exports, exports);
const t = require('utf8').text;
print(t.length, t.charCodeAt(0), t.charCodeAt(1));
// Files are byte strings: a byte-order mark is three characters of source.
try { require('bom'); } catch (e) { print('bom:', e.name); }
for (const name of ['sub/inner', '../core/util', 'x..y', '..']) {
  try { require(name); } catch (e) { print(e.message); }
}
print(require('missing'));
print(require('missing'));
try { require('broken'); } catch (e) { print('broken:', e.name, exports); }
print(require('broken'));
try { require('throws'); } catch (e) { print('throws:', e.message, exports); }
print(require('throws'));
try { require({toString() { throw new Error('no name'); }}); } catch (e) { print(e.message); }
print(require('util') === util);
