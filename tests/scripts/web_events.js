// args: --quiet
// EventTarget, Event, CustomEvent, AbortController, AbortSignal and
// DOMException as the web platform defines them. The script runs in Node
// 20 too, which writes the same but for the five lines marked "Node 20:",
// where it departs from the DOM and Web IDL standards.
const log = (...values) => console.log(...values);

// Listeners: order, duplicates, capture as part of the identity, once,
// objects with handleEvent, removal during a dispatch, the event's state.
{
  const target = new EventTarget();
  const seen = [];
  const first = (e) => seen.push('first ' + e.eventPhase + ' ' + (e.currentTarget === target));
  target.addEventListener('ping', first);
  target.addEventListener('ping', first);
  // Node 20: the capture listener sees phase 0 and no current target.
  target.addEventListener('ping', first, true);
  target.addEventListener('ping', () => { seen.push('once'); }, {once: true});
  const object = {handleEvent(e) { seen.push('object ' + (this === object) + ' ' + e.type); }};
  target.addEventListener('ping', object);
  const removed = () => seen.push('removed ran');
  target.addEventListener('ping', () => { target.removeEventListener('ping', removed); seen.push('remover'); });
  target.addEventListener('ping', removed);
  target.addEventListener('ping', null);
  const event = new Event('ping');
  log('dispatch', target.dispatchEvent(event), seen);
  log('after', event.eventPhase, event.currentTarget, event.target === target, event.isTrusted);
  seen.length = 0;
  target.removeEventListener('ping', first);
  target.dispatchEvent(new Event('ping'));
  log('second', seen);
  target.removeEventListener('ping', first, {capture: true});
  seen.length = 0;
  target.dispatchEvent(new Event('ping'));
  log('third', seen);
}

// preventDefault, cancelable, passive listeners, stopImmediatePropagation,
// returnValue and cancelBubble.
{
  const target = new EventTarget();
  // Node 20: a passive listener's preventDefault cancels the event.
  target.addEventListener('go', (e) => e.preventDefault(), {passive: true});
  log('passive', target.dispatchEvent(new Event('go', {cancelable: true})));
  target.addEventListener('go', (e) => { e.preventDefault(); e.stopImmediatePropagation(); });
  target.addEventListener('go', () => log('never'));
  const cancelable = new Event('go', {cancelable: true});
  log('canceled', target.dispatchEvent(cancelable), cancelable.defaultPrevented, cancelable.returnValue);
  const plain = new Event('go');
  log('not cancelable', target.dispatchEvent(plain), plain.defaultPrevented);
  const options = new Event('x', {bubbles: 1, cancelable: '', composed: true});
  log('options', options.bubbles, options.cancelable, options.composed, options.cancelBubble,
      typeof options.timeStamp, options.composedPath());
  options.cancelBubble = true;
  // Node 20: the phase constants are not on the prototype.
  log('cancelBubble', options.cancelBubble, Event.AT_TARGET, options.BUBBLING_PHASE);
}

// A dispatch inside a dispatch of the same event is refused.
{
  // Node 20: the refusal is its own ERR_EVENT_RECURSION error.
  const target = new EventTarget();
  const event = new Event('nested');
  target.addEventListener('nested', () => {
    try {
      target.dispatchEvent(event);
    } catch (e) {
      log('inner', e.name, e.code, e instanceof DOMException);
    }
  });
  target.dispatchEvent(event);
  try {
    target.dispatchEvent({type: 'fake'});
  } catch (e) {
    log('not an event', e.constructor.name);
  }
}

// CustomEvent and subclasses of EventTarget.
{
  class Emitter extends EventTarget {}
  const emitter = new Emitter();
  emitter.addEventListener('data', (e) => log('detail', e.detail, e instanceof Event, e.type));
  emitter.dispatchEvent(new CustomEvent('data', {detail: {n: 1}}));
  log('default detail', new CustomEvent('x').detail, emitter instanceof EventTarget);
}

// AbortController and AbortSignal.
{
  const controller = new AbortController();
  const signal = controller.signal;
  log('fresh', signal.aborted, signal.reason, signal instanceof EventTarget);
  signal.throwIfAborted();
  let calls = 0;
  signal.addEventListener('abort', (e) => { calls++; log('abort event', e.type, signal.aborted); });
  signal.onabort = (e) => log('onabort', e.type, typeof signal.onabort);
  controller.abort();
  controller.abort('again');
  log('aborted', signal.aborted, signal.reason.name, signal.reason.message, signal.reason.code, calls);
  try {
    signal.throwIfAborted();
  } catch (e) {
    log('thrown', e === signal.reason);
  }
  const withReason = new AbortController();
  withReason.abort({why: 'custom'});
  log('reason', withReason.signal.reason);
  const early = AbortSignal.abort();
  log('abort()', early.aborted, early.reason.name);
  log('abort(reason)', AbortSignal.abort(42).reason);
  try {
    new AbortSignal();
  } catch (e) {
    log('constructor', e.constructor.name);
  }
}

// A listener added with a signal goes when the signal aborts.
{
  const controller = new AbortController();
  const target = new EventTarget();
  target.addEventListener('tick', () => log('tick heard'), {signal: controller.signal});
  target.dispatchEvent(new Event('tick'));
  controller.abort();
  target.dispatchEvent(new Event('tick'));
  target.addEventListener('tick', () => log('never added'), {signal: controller.signal});
  target.dispatchEvent(new Event('tick'));
  try {
    target.addEventListener('tick', () => {}, {signal: {}});
  } catch (e) {
    log('bad signal', e.constructor.name);
  }
}

// AbortSignal.any and AbortSignal.timeout.
{
  const a = new AbortController();
  const b = new AbortController();
  const any = AbortSignal.any([a.signal, b.signal]);
  any.addEventListener('abort', () => log('any aborted', any.reason));
  b.abort('from b');
  a.abort('from a');
  log('any', any.aborted, any.reason);
  log('any of aborted', AbortSignal.any([AbortSignal.abort('early')]).reason);
  const timed = AbortSignal.timeout(20);
  const started = Date.now();
  timed.addEventListener('abort', () => {
    log('timeout', timed.reason.name, timed.reason.code, timed.reason.message, Date.now() - started >= 20);
  });
  setTimeout(() => {}, 100);
  // A timeout signal alone does not keep the task running.
  AbortSignal.timeout(100000);
  // Node 20: a RangeError.
  for (const bad of [-1, NaN, Infinity]) {
    try {
      AbortSignal.timeout(bad);
    } catch (e) {
      log('timeout(' + bad + ')', e.constructor.name);
    }
  }
}

// DOMException: names, legacy codes, options, the prototype chain.
{
  const names = ['IndexSizeError', 'HierarchyRequestError', 'InvalidCharacterError', 'NotFoundError',
                 'NotSupportedError', 'InvalidStateError', 'SyntaxError', 'NamespaceError',
                 'InvalidAccessError', 'TypeMismatchError', 'SecurityError', 'NetworkError',
                 'AbortError', 'URLMismatchError', 'QuotaExceededError', 'TimeoutError',
                 'InvalidNodeTypeError', 'DataCloneError', 'EncodingError', 'NotReadableError',
                 'OperationError', 'Error', 'Whatever'];
  log(names.map((name) => name + '=' + new DOMException('m', name).code).join(' '));
  const plain = new DOMException();
  log('defaults', plain.name, JSON.stringify(plain.message), plain.code, String(plain));
  const optioned = new DOMException('with options', {name: 'AbortError', cause: 'the cause'});
  log('options', optioned.name, optioned.code, optioned.cause, Object.keys(optioned));
  log('chain', plain instanceof Error, Object.prototype.toString.call(plain),
      Object.getPrototypeOf(DOMException.prototype) === Error.prototype,
      DOMException.ABORT_ERR, plain.DATA_CLONE_ERR, DOMException.DOMSTRING_SIZE_ERR);
  log('stack', typeof plain.stack);
}

// Globals of the web platform are not enumerable, as in browsers.
log('enumerable', ['DOMException', 'Event', 'EventTarget', 'AbortController', 'AbortSignal',
                   'CustomEvent', 'URL', 'URLSearchParams']
    .filter((name) => Object.keys(globalThis).includes(name)));
