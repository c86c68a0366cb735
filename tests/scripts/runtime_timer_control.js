// Timer ids, extra arguments, clearing before and while firing, intervals
// and queueMicrotask. A cleared timer never fires and no longer keeps the
// loop alive: the long timers below would hold the process for minutes.
// The number of pending timers is bounded.
const ids = [setTimeout(() => {}, 1), setTimeout(() => {}, 1), setInterval(() => {}, 1)];
clearInterval(ids[2]);
print('ids', ids.every((id) => Number.isInteger(id) && id > 0), new Set(ids).size);

setTimeout((a, b, c) => print('arguments', a, b, c), 1, 'x', 2, {k: 3});

clearTimeout(setTimeout(() => print('cleared before firing'), 1));
clearTimeout(setTimeout(() => print('never'), 200000));
clearInterval(setInterval(() => print('never'), 200000));
// clearTimeout and clearInterval clear either kind; junk is ignored.
clearInterval(setTimeout(() => print('never'), 5));
for (const junk of [undefined, null, 'x', -1, 0, 1.5, 1e12, {}]) clearTimeout(junk);

// Two timers due in the same pass: the first clears the second.
let second;
setTimeout(() => { print('first clears second'); clearTimeout(second); }, 20);
second = setTimeout(() => print('second fired'), 20);

// A one-shot clearing itself while it runs is harmless.
const self = setTimeout(() => { clearTimeout(self); print('self-clear'); }, 25);

// An interval runs until cleared from inside its own callback.
let ticks = 0;
const interval = setInterval((step) => {
  ticks += step;
  if (ticks === 3) {
    clearInterval(interval);
    setTimeout(() => print('interval ticks', ticks), 30);
  }
}, 2, 1);

// An interval whose callback throws is reported and keeps running.
let failures = 0;
const failing = setInterval(() => {
  if (++failures === 2) clearInterval(failing);
  throw new Error('interval failure ' + failures);
}, 40);

const order = [];
queueMicrotask(() => order.push('microtask 1'));
Promise.resolve().then(() => order.push('promise'));
queueMicrotask(() => order.push('microtask 2'));
setTimeout(() => print(order), 0);
for (const bad of [undefined, 'code', 5]) {
  try { queueMicrotask(bad); } catch (e) { print(e.name, e.message); }
}
try { setInterval(null, 1); } catch (e) { print(e.name, e.message); }
// At most 100,000 timers are pending at once; cleared ones make room again.
const many = [];
try {
  for (let i = 0; i <= 100000; ++i) many.push(setTimeout(() => print('never'), 100000));
} catch (e) {
  print('timer limit', many.length > 99900 && many.length < 100000, e.name, e.message);
}
many.forEach(clearTimeout);
clearTimeout(setTimeout(() => {}, 1));
print('script end');
