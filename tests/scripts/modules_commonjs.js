// args: --quiet
// require as Node.js users write it, beside the defined rule: relative
// names from the requiring module's folder (files, .js, .json, index.js, a
// package.json main), packages in node_modules upwards (main, exports with
// the require condition, subpaths, scopes), cycles, a module's own scope,
// built-in names refused, and failures that name the module and keep its
// error as the cause. The last require throws uncaught: its report shows
// the module's line.
const cases = [
  ['relative file', () => require('./greeting')('world')],
  ['the same file by the defined rule', () => require('greeting')],
  ['neighbour, defined rule', () => [require('helper').kind, typeof sharedByHelper]],
  ['folder index', () => require('./lib')],
  ['file in a folder', () => require('./lib/util.js')],
  ['own scope', () => typeof localOnly],
  ['json', () => require('./lib/data')],
  ['json by name', () => require('./lib/data.json') === require('./lib/data')],
  ['bare name in a module', () => require('./lib/bare-user')],
  ['cycle', () => [require('./cycle/a'), require('./cycle/b')]],
  ['package main', () => require('./pkgmain')],
  ['main that names nothing', () => require('./emptymain')],
  ['node_modules', () => require('plain')],
  ['package subpath', () => require('plain/sub/deep')],
  ['scoped package', () => require('@scope/tool')],
  ['exports: require condition', () => require('exported')],
  ['exports: default condition', () => require('exported/feature')],
  ['exports: pattern', () => require('exported/lib/x')],
  ['exports: refused by null', () => require('exported/lib/private/x')],
  ['exports: not listed', () => require('exported/cjs.js')],
  ['a function as exports', () => [require('./exportsfn')(), require('./exportsfn').extra]],
  ['trailing slash', () => require('punycode/')],
  ['built-in', () => require('punycode')],
  ['built-in fs', () => require('fs')],
  ['node: name', () => require('node:fs')],
  ['built-in subpath', () => require('fs/promises')],
  ['missing relative', () => require('./nothing')],
  ['missing package', () => require('nothing/at/all')],
  ['folder without a file', () => require('./cycle/')],
  ['an ES module', () => require('./typed/m.js')],
  ['broken json', () => require('./broken.json')],
  ['module that throws', () => require('./throws')],
  ['and throws again', () => require('./throws')],
  ['thrown twice', () => throwCount],
  ['not a name', () => require('./lib/not-a-name')],
];
for (const [what, run] of cases) {
  try {
    print(what, run());
  } catch (e) {
    print(what, e.message, e.code, e.cause === undefined ? undefined : String(e.cause));
  }
}
require('./reports');
