// args: --quiet
// console.log against Node 20's util.format: each case below is logged
// after a "--- n" line. console_format.out is Node's output for this very
// file (`node console_format.js`), kept as the fixture; isle must write the
// same bytes. Errors get fixed stack texts, since the paths differ. Left
// out on purpose: values whose view in Node runs a getter (such as a
// Symbol.toStringTag getter), since isle's view never runs script.
const cyclic = {name: 'root'};
cyclic.self = cyclic;
cyclic.list = [cyclic, {back: cyclic}];
const twoCycles = {a: {}, b: {}};
twoCycles.a.up = twoCycles;
twoCycles.b.b = twoCycles.b;
const throwing = {
  get boom() { throw new Error('getter ran'); },
  set only(v) {},
  get both() { return 1; }, set both(v) {},
  plain: 1,
};
const withStack = (error, stack) => { error.stack = stack; return error; };
const plainError = withStack(new Error('boom'), 'Error: boom\n    at f (app.js:3:9)\n    at app.js:5:1');
const coded = withStack(new TypeError('bad input'), 'TypeError: bad input\n    at g (app.js:7:3)');
coded.code = 'E_BAD';
const noStack = new RangeError('no stack');
delete noStack.stack;
const caused = withStack(new Error('outer', {cause: noStack}), 'Error: outer\n    at h (app.js:9:1)');
class Point { constructor(x, y) { this.x = x; this.y = y; } }
class Special extends Point {}
const nullProto = Object.assign(Object.create(null), {k: 'v'});
const sparse = [1, , , 4];
sparse[9] = 10;
const extras = [1, 2];
extras.label = 'tagged';
const proxy = new Proxy({target: true}, {get() { throw new Error('trap ran'); }, ownKeys() { throw new Error('trap ran'); }});
const deep = {l1: {l2: {l3: {l4: {l5: 'deep'}}}}};
const long = {alpha: 'a'.repeat(20), beta: 'b'.repeat(20), gamma: 'c'.repeat(20), delta: 'd'.repeat(5)};
const numbers = Array.from({length: 26}, (_, i) => i * 7);
const words = ['apple', 'banana', 'cherry', 'date', 'elderberry', 'fig', 'grape', 'honeydew'];
const hundredAndOne = Array.from({length: 101}, (_, i) => i);
const tagged = {[Symbol.toStringTag]: 'Custom', x: 1};
const consumed = new Map([['a', 1], ['b', 2]]).entries();
consumed.next();
class Getters { get x() { return 1; } set y(v) {} method() {} }

const cases = [
  ['plain text'],
  ['%s and %s', 'one', 'two'],
  ['%s', 42], ['%s', -0], ['%s', 12n], ['%s', Symbol('sym')], ['%s', null], ['%s', undefined],
  ['%s', {toString() { return 'custom toString'; }}],
  ['%s', [1, [2, [3]]]], ['%s', {a: {b: 1}}], ['%s', new Point(1, 2)], ['%s', plainError],
  ['%d', '42.5'], ['%d', 7n], ['%d', {}], ['%d', '0x10'], ['%d', Symbol('n')], ['%d', -0],
  ['%i', '42.9px'], ['%i', '-0x1F'], ['%i', 3n], ['%i', 'abc'], ['%i', 1e21],
  ['%f', '3.25e2xyz'], ['%f', 'Infinity!'], ['%f', '.5'], ['%f', 'x'], ['%f', Symbol('f')],
  ['%j', {a: [1, 'two'], b: null}], ['%j', cyclic], ['%j', 'text'], ['%j', undefined],
  ['%o', [1, 2]], ['%o', {a: {b: {c: {d: {e: 1}}}}}], ['%o', 'str'],
  ['%O', {a: {b: {c: {d: 1}}}}], ['%O', 'str'],
  ['%c styled %c', 'color: red', 'font-weight: bold'],
  ['100%% sure', 'extra'], ['%%'], ['%s %s', 'only one'], ['%x %s', 'y'], ['trailing %'],
  ['no format', 1, 'two', {three: 3}], [1, 2, 3], [null, undefined, true],
  ['%s:%d', 'a', 1, 'rest', {r: 1}],
  [''], [], ['a\nb'],
  [{}], [[]], [{a: 1, b: 'two', c: [3], d: {e: null}}],
  [{'key with space': 1, 'valid_id': 2, 3: 'three', [Symbol('s')]: 4, [Symbol()]: 5}],
  [["it's", 'say "hi"', 'both \'"', 'all \'"`', 'tab\there', 'nl\nx', 'esc\x1b', '\x7f\x85', '\\']],
  [['lone \ud800 high', 'lone \udc00 low', 'pair \ud83d\ude00 ok']],
  [-0, [-0], 0, 1.5, -1e-7, 1e21, NaN, Infinity, -Infinity],
  [10n, [10n], Symbol('s'), [Symbol('t')], Symbol()],
  [cyclic], [twoCycles], [throwing], [proxy],
  [deep], [{a: [{b: {c: {}}}]}], [[[[[1]]]]],
  [long], [numbers], [words], [hundredAndOne], [sparse], [extras], [[, ]], [new Array(5)],
  [new Point(1, 2)], [new Special(3, 4)], [nullProto], [Object.create(null)], [tagged],
  [function named() {}], [() => {}], [async function af() {}], [function* gen() {}],
  [async function* ag() {}], [class A {}], [class B extends Point {}], [Object.assign(function f() {}, {prop: 1})],
  [Math.max], [[function inner() {}]],
  [plainError], [coded], [noStack], [caused], [[plainError]], [{error: coded}],
  [new Map([['a', 1], [{k: 1}, [2]]])], [new Map()], [new Set([1, 'two', [3]])], [new Set()],
  [new WeakMap()], [new WeakSet()], [Promise.resolve({v: 1})], [new Promise(() => {})],
  [new Date(0)], [new Date(Date.UTC(2024, 1, 29, 12, 30, 45, 678))], [new Date(NaN)],
  [/ab+c/gi], [/x/], [new Number(3)], [new String('boxed')], [new Boolean(false)], [Object(1n)],
  [new Uint8Array([1, 2, 255])], [new Float64Array([0.5, -0])], [new BigInt64Array([5n])], [new Uint8Array(0)],
  [new ArrayBuffer(4)], [new DataView(new ArrayBuffer(2))],
  [{s: 'x'.repeat(10010)}],
  [{text: 'first line\nsecond line is long enough\nthird line to make it split'}],
  [[undefined, null]], [{u: undefined, n: null}], [{'__proto__x': 1}],
  [new Map([[1, {a: {b: {c: 1}}}]])],
  [{fn() {}, arrow: () => 1}],
  [[1, 'b', 3, 4, 5, 6, 7]], [Array.from({length: 7}, (_, i) => 'item' + i)],
  [{nested: {arr: [1, 2, 3], map: new Map([['k', 'v']])}}],
  ['%s', function source(a) { return a; }], ['%s', () => 1], ['%s', class Q {}], ['%s|%s', Math.max, async function* g() {}],
  ['%o', new Uint8Array([1, 2, 3])], ['%o', [new Int16Array(2)]], ['%o', new Float64Array(0)], ['%o', new BigUint64Array(1)],
  [new Map([['a', 1], ['b', {c: 2}]]).entries()], [new Set([1, 'x']).entries()], [new Map([['k', 'v']]).keys()],
  [consumed], ['%o', new Map([['a', 1]]).entries()], [new Map(Array.from({length: 101}, (_, i) => [i, i])).entries()],
  ['%o', new Getters()], ['%o', Object.create({inherited: 1})],
];
cases.forEach((args, i) => {
  console.log('--- ' + i);
  console.log(...args);
});
