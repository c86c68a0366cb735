// args: --quiet
// The web platform's globals as isle gives them: the classes of the
// libraries beside the program appear on first read (and may be replaced
// before), DOMExceptions from the native globals, a listener that throws,
// performance, setImmediate, and an untrusted child that has them all.

// Present but not enumerable; nothing is loaded until a read.
print('in', ['URL', 'URLSearchParams', 'DOMException', 'Event', 'CustomEvent', 'EventTarget',
             'AbortController', 'AbortSignal', 'performance', 'setImmediate', 'clearImmediate']
    .filter((name) => !(name in globalThis)));
URLSearchParams = 'replaced before its first read';
print('replaced', URLSearchParams, typeof URL, new URL('http://h/?a=1').searchParams.get('a'));
delete globalThis.CustomEvent;
print('deleted', typeof globalThis.CustomEvent);

// Named errors of the native globals are DOMExceptions, also when the
// script has replaced the global DOMException.
const OwnDOMException = DOMException;
DOMException = function Fake() {};
const attempts = {
  'atob': () => atob('a%b'),
  'btoa': () => btoa('\u0100'),
  'structuredClone': () => structuredClone(() => 1),
  'structuredClone symbol': () => structuredClone(Symbol('s')),
  'getRandomValues float': () => crypto.getRandomValues(new Float32Array(1)),
  'getRandomValues size': () => crypto.getRandomValues(new Uint8Array(65537)),
};
for (const [what, attempt] of Object.entries(attempts)) {
  try {
    attempt();
    print(what, 'did not throw');
  } catch (e) {
    print(what, e.name, e.code, e instanceof OwnDOMException, e instanceof Error, e.message);
  }
}
DOMException = OwnDOMException;
const shown = new DOMException('shown as Node shows it', 'DataCloneError');
shown.stack = 'DataCloneError: shown as Node shows it\n    at f (app.js:1:2)';
console.log(shown);

// A listener that throws is reported as an uncaught exception (the task
// ends with status 1); the listeners after it still run.
const target = new EventTarget();
target.addEventListener('fail', () => { throw new Error('listener failed'); });
target.addEventListener('fail', () => print('next listener ran'));
print('dispatch returned', target.dispatchEvent(new Event('fail')));

// The classes keep their names through the bundle.
console.log(URL.name, new URL('http://h/').constructor.name,
            new URL('http://h/?a').searchParams.constructor.name, new URL('http://h/'),
            performance.constructor.name, Object.keys(performance));

// performance: milliseconds with fractions, counting up, from the origin.
const a = performance.now();
const b = performance.now();
print('performance', b >= a, a >= 0, a < 60000, Math.abs(performance.timeOrigin + a - Date.now()) < 1000,
      Object.keys(performance.toJSON()), String(performance));

// setImmediate: after this turn's I/O, before the next turn's timers, in
// order; those set while the queue runs wait for the next turn; clearing
// works from inside; microtasks run between callbacks.
setTimeout(() => {
  const order = [];
  setTimeout(() => order.push('timeout 0'), 0);
  setTimeout(() => {
    const timeout = order.indexOf('timeout 0');
    print('order', order.filter((entry) => entry !== 'timeout 0'),
          timeout > order.indexOf('after the failure'));
    startChild();
  }, 30);
  const first = setImmediate((x, y) => {
    order.push('first ' + x + y);
    Promise.resolve().then(() => order.push('microtask'));
    setImmediate(() => order.push('set by first'));
    clearImmediate(third);
  }, 'a', 'b');
  setImmediate(() => order.push('second'));
  const third = setImmediate(() => order.push('third, cleared'));
  setImmediate(() => { throw new Error('immediate failed'); });
  setImmediate(() => order.push('after the failure'));
  print('ids', typeof first, first > 0, third > first);
  clearImmediate(123456);
  clearImmediate('nothing');
}, 1);
try {
  setImmediate('not a function');
} catch (e) {
  print(e.name, e.message);
}

function startChild() {
  const child = new Task();
  child.activate();
  child.execute('child.js').then(() => child.kill(), (e) => {
    print('child failed', e);
    child.kill();
  });
}
