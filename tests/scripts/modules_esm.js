// path: main.mjs
// args: --quiet
// A main script named *.mjs is an ES module: static imports (relative, a
// CommonJS module's exports as its default and its keys as names, JSON, a
// cycle, top-level await in a dependency, a package's "import" condition,
// .js under "type": "module"), import.meta, and import() (after the
// current step; failures reject with the module's own error). A failure
// after an await is reported as an uncaught exception.
import lib, {value, twice} from './lib.mjs';
import * as namespace from './lib.mjs';
import cjs, {named} from './cjs.js';
import fn, {prop} from './cjsfn.cjs';
import data from './data.json';
import {check} from './cycle-b.mjs';
import {state} from './tla.mjs';
import {url, filename, dirname} from './meta.mjs';
import typed from './typed/index.js';
import dual, {kind} from 'dual';
import required from './requires-dual.cjs';
import fromCommonJs from './imports.cjs';

print('static', lib, value, twice(21), Object.keys(namespace));
print('commonjs', cjs, named, fn(), prop);
print('json', data);
print('cycle', check());
print('top-level await', state);
print('meta', url === 'file://' + filename, filename.endsWith('/meta.mjs'),
      dirname + '/meta.mjs' === filename);
print('type module', typed);
print('conditions', dual, kind, required);
print('module scope', this === undefined, typeof exports, await fromCommonJs);

const dynamic = [
  ['same namespace', () => import('./lib.mjs').then((ns) => ns === namespace)],
  ['commonjs', () => import('./cjsfn.cjs').then((ns) => [ns.default(), ns.prop])],
  ['json', () => import('./data.json').then((ns) => ns.default.list)],
  ['missing', () => import('./nothing.mjs')],
  ['missing dependency', () => import('./imports-missing.mjs')],
  ['built-in', () => import('node:fs')],
  ['throws', () => import('./throws.mjs')],
  ['syntax error', () => import('./broken.mjs')],
];
for (const [what, load] of dynamic) {
  try {
    print(what, await load());
  } catch (e) {
    print(what, 'rejected:', e.name, e.message, e.code);
  }
}
const first = await import('./throws.mjs').catch((e) => e);
const second = await import('./throws.mjs').catch((e) => e);
print('the same error each time', first === second);

globalThis.order = [];
const loading = import('./order.mjs');
order.push('after the import() call');
await loading;
print('order', order);

await null;
throw new Error('main failed after an await');
