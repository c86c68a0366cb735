// One-shot timers fire after the script ends, in order of their delay and
// then of their creation; bad delays fire as soon as possible; a throwing
// callback is reported and the others still run.
const order = [];
setTimeout(() => { order.push('30ms'); report('order', order); }, 30);
setTimeout(() => order.push('1.9 as 1ms'), 1.9);
setTimeout(() => order.push('zero'), 0);
setTimeout(() => order.push('negative'), -5);
setTimeout(() => order.push('NaN'), NaN);
setTimeout(() => order.push('text'), 'soon');
setTimeout(() => order.push('missing'));
setTimeout(() => order.push('infinite'), Infinity);
setTimeout(() => { throw new Error('timer failed'); }, 10);
setTimeout(() => order.push('after the failure'), 20);
try {
  setTimeout('not a function', 0);
} catch (e) {
  print(e.name, e.message);
}
print('script end', order.length);

// A chain of zero-delay timers lets the loop turn: a later timer still fires.
let spins = 0, firedAt = -1;
setTimeout(() => { firedAt = spins; }, 5);
function spin() {
  if (++spins < 100000 && firedAt < 0) setTimeout(spin, 0);
  else report('chain', firedAt > 0);
}
setTimeout(spin, 0);

// The two results are printed once both are in, so a stalled loop (a busy
// machine) cannot swap their lines.
const results = {};
function report(name, value) {
  results[name] = value;
  if ('order' in results && 'chain' in results) {
    print('the 5ms timer fired during the chain:', results.chain);
    print(results.order);
  }
}
