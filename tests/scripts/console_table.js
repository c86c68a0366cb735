// args: --quiet
// console.table against Node 20: console_table.out is Node's output for
// this very file (`node console_table.js`), kept as the fixture.
console.table([{a: 1, b: 'Y'}, {a: 'Z', b: 2}]);
console.table([1, 'two', {three: 3}]);
console.table({x: {v: 1}, y: {v: [1, 2, 3, 4, 5]}, z: 5});
console.table([[1, 2], [3, 4, 5]]);
console.table(new Map([['k', {a: 1}], ['l', 2]]));
console.table(new Set(['p', {q: 1}]));
console.table('not tabular');
console.table(42);
console.table([{a: 1, b: 2}], ['b']);
console.table([{a: 1}, {b: 2}], ['b', 'c']);
console.table([]);
console.table({});
console.table([{a: {deep: {x: 1}}, b: {k1: 1, k2: 2, k3: {z: 1}}}]);
console.table([{'long key name': '\u00e9 wide \u2713', s: 'str', cjk: '\u4e2d\u6587'}]);
console.table([null, undefined, () => 1]);
