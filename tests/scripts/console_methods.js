// console's methods: which stream each writes, plain lines without the
// task prefix, in order with print; assert, count, time, dir, group and
// trace; detached methods; the same console in an untrusted child task.
console.log('log', 1);
console.info('info', {a: 1});
console.debug('debug');
console.warn('warn', [1]);
console.error('error %s', 'formatted');
print('print keeps its prefix');
const {log, error} = console;
log('detached log');
error('detached error');

console.assert(true, 'not shown');
console.assert(false);
console.assert(0, 'failed with %d', 42);
console.assert('', {reason: 'object'});

console.count();
console.count('apples');
console.count();
console.count('apples');
console.countReset('apples');
console.count('apples');
console.countReset('never counted');

console.time('work');
console.time('work');
console.timeLog('work', 'halfway', {step: 1});
console.timeEnd('work');
console.timeEnd('work');
console.timeLog('missing');

console.dir('a string');
console.dir({a: {b: {c: {d: 1}}}}, {depth: 0});
console.dir({a: {b: {c: {d: 1}}}}, {depth: null});
console.dir([1], {showHidden: true});

console.group('outer');
console.log('inside\ntwo lines');
console.group();
console.warn('deeper');
console.groupEnd();
console.groupEnd();
console.groupEnd();
console.log('back');

function traced() { console.trace('here %d', 7); }
traced();
console.trace();

try { console.log('%j', {get x() { throw new Error('from a getter'); }}); } catch (e) { print('%j threw', e.message); }
console.log({get x() { throw new Error('never called'); }});

(async () => {
  const child = new Task();
  child.activate();
  await child.execute('child.js');
  child.kill();
})();
