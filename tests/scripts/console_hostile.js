// args: --quiet
// Values built to break a value view: nothing of theirs runs, the output
// stays bounded and the process neither crashes nor stalls.
const trap = () => { throw new Error('script ran during the view'); };
const everyTrap = new Proxy({}, {get: trap, has: trap, ownKeys: trap, getOwnPropertyDescriptor: trap,
                                getPrototypeOf: trap, apply: trap});
const revocable = Proxy.revocable({}, {});
revocable.revoke();
let chained = {end: true};
for (let i = 0; i < 100000; ++i) chained = new Proxy(chained, {});
let list = null;
for (let i = 0; i < 100000; ++i) list = {next: list};
const hostile = {
  get boom() { trap(); },
  [Symbol.toStringTag]: undefined,
};
Object.defineProperty(hostile, 'constructor', {get: trap, enumerable: false});
class Sneaky { static get name() { trap(); } }
const onProxyChain = Object.create(new Proxy({}, {get: trap, getOwnPropertyDescriptor: trap}));
const sparse = [];
sparse.length = 2 ** 32 - 1;
sparse[5] = 'five';
const big = new Map();
for (let i = 0; i < 200000; ++i) big.set(i, i);

console.log(everyTrap, [everyTrap], revocable.proxy, chained);
console.log('%o', everyTrap);
console.log(hostile, new Sneaky(), Sneaky, onProxyChain);
console.log(sparse, big.size, big);
console.dir(list, {depth: null});
const huge = 'x'.repeat(50000000);
console.log([huge].toString().length, [huge]);
console.log(new Uint8Array(10000000), new ArrayBuffer(1000));
// The directives that convert by definition do run the script's code, as
// in Node.js; what it throws reaches the caller.
for (const [format, value] of [['%j', {toJSON: trap}], ['%s', {toString: trap}], ['%d', {valueOf: trap}],
                               ['%i', {toString: trap}], ['%f', Symbol('no number')]]) {
  try { console.log(format, value); } catch (e) { console.log('threw:', format, e.message); }
}
console.table([{g: 1}, hostile, {get g() { trap(); }, set s(v) {}}, everyTrap]);
console.log('done');
