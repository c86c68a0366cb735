// A short tour of what every task has: run it with build/isle examples/tour.js
'use strict';
const greeting = {greet: (name) => 'Hello, ' + name + '!'};
print(greeting.greet('isle'), 'running on V8', version);

let ticks = 0;
function tick() {
  ticks += 1;
  print('tick', ticks);
  if (ticks < 3) {
    setTimeout(tick, 50);
  } else {
    const s = statistics;
    print('done:', {promises: s.promises, sockets: s.sockets, maxrssKiB: s.maxrss});
  }
}
setTimeout(tick, 50);

Promise.resolve('promises settle before the next timer').then(print);
print('utf8Length of "h\u00e9llo" is', utf8Length('h\u00e9llo'));
