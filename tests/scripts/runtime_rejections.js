// Promises rejected without a handler are reported once each at the end of
// the turn in which they stay unhandled, headed "Unhandled rejection"; a
// handler added later withdraws nothing and is not reported twice. A
// rejection handled within its turn is not reported. The status is then 1.
Promise.reject(new Error('plain'));

const late = Promise.reject(new RangeError('handled later'));
setTimeout(() => late.catch((e) => print('late handler got', e.message)), 5);

Promise.reject(new Error('handled at once')).catch(() => print('handled at once'));
const inTurn = Promise.reject('handled in a microtask');
Promise.resolve().then(() => Promise.resolve()).then(() => inTurn.catch(() => print('caught in turn')));

async function inner() { throw new TypeError('deep in async'); }
async function outer() { await inner(); }
outer();

Promise.reject('a plain string');
Promise.reject({reason: 'an object'});

setTimeout(() => {
  Promise.reject(new Error('in a timer'));
  print('timer ran');
}, 10);
print('script end');
