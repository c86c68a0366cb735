// The web platform's DOMException, Event, CustomEvent, EventTarget,
// AbortController and AbortSignal, as every task's globals. Installed as
// lib/web.js beside the program and run on the first read of one of them
// (globals/Library.h), with these natives:
//   invoke(fn, receiver, argument)  calls fn; what it throws is reported as
//                                   an uncaught exception, not thrown here
//   now()                           performance.now()
//   setTimeout(fn, ms)              a timer that does not keep the task alive
//
// State lives in private fields; the few places where one class needs
// another's state get it through accessors handed out by static blocks.
'use strict';

const {invoke, now, setTimeout: setBackgroundTimeout} = natives;

// --- DOMException

// The names with a legacy code, in code order, with the constant naming it;
// a code without a name of its own has only the constant.
const kLegacyCodes = [
  [1, 'IndexSizeError', 'INDEX_SIZE_ERR'],
  [2, '', 'DOMSTRING_SIZE_ERR'],
  [3, 'HierarchyRequestError', 'HIERARCHY_REQUEST_ERR'],
  [4, 'WrongDocumentError', 'WRONG_DOCUMENT_ERR'],
  [5, 'InvalidCharacterError', 'INVALID_CHARACTER_ERR'],
  [6, '', 'NO_DATA_ALLOWED_ERR'],
  [7, 'NoModificationAllowedError', 'NO_MODIFICATION_ALLOWED_ERR'],
  [8, 'NotFoundError', 'NOT_FOUND_ERR'],
  [9, 'NotSupportedError', 'NOT_SUPPORTED_ERR'],
  [10, 'InUseAttributeError', 'INUSE_ATTRIBUTE_ERR'],
  [11, 'InvalidStateError', 'INVALID_STATE_ERR'],
  [12, 'SyntaxError', 'SYNTAX_ERR'],
  [13, 'InvalidModificationError', 'INVALID_MODIFICATION_ERR'],
  [14, 'NamespaceError', 'NAMESPACE_ERR'],
  [15, 'InvalidAccessError', 'INVALID_ACCESS_ERR'],
  [16, '', 'VALIDATION_ERR'],
  [17, 'TypeMismatchError', 'TYPE_MISMATCH_ERR'],
  [18, 'SecurityError', 'SECURITY_ERR'],
  [19, 'NetworkError', 'NETWORK_ERR'],
  [20, 'AbortError', 'ABORT_ERR'],
  [21, 'URLMismatchError', 'URL_MISMATCH_ERR'],
  [22, 'QuotaExceededError', 'QUOTA_EXCEEDED_ERR'],
  [23, 'TimeoutError', 'TIMEOUT_ERR'],
  [24, 'InvalidNodeTypeError', 'INVALID_NODE_TYPE_ERR'],
  [25, 'DataCloneError', 'DATA_CLONE_ERR'],
];
const kCodeOfName = new Map();
for (const [code, name] of kLegacyCodes) {
  if (name !== '') kCodeOfName.set(name, code);
}

// An Error underneath (a native error to the engine, the console and the
// task codec, with a stack), with name, message and code as the standard
// gives them. The name is also an own property, so a view of the error
// that reads no getter shows it.
class DOMException extends Error {
  #name;
  #message;

  constructor(message = '', options = 'Error') {
    message = `${message}`;
    let name = 'Error';
    let cause;
    let hasCause = false;
    if (options !== null && typeof options === 'object') {
      if ('name' in options) name = `${options.name}`;
      if ('cause' in options) {
        hasCause = true;
        cause = options.cause;
      }
    } else {
      name = `${options}`;
    }
    super(message);
    this.#name = name;
    this.#message = message;
    Object.defineProperty(this, 'name', {value: name, configurable: true});
    if (hasCause) {
      Object.defineProperty(
          this, 'cause', {value: cause, configurable: true, writable: true});
    }
  }

  get name() {
    return this.#name;
  }
  get message() {
    return this.#message;
  }
  get code() {
    return kCodeOfName.get(this.#name) ?? 0;
  }
}
for (const [code, , constant] of kLegacyCodes) {
  const descriptor = {value: code, enumerable: true};
  Object.defineProperty(DOMException, constant, descriptor);
  Object.defineProperty(DOMException.prototype, constant, descriptor);
}

const abortError = () =>
    new DOMException('This operation was aborted', 'AbortError');

// --- Event

const NONE = 0;
const AT_TARGET = 2;
const kPhases =
    {NONE: 0, CAPTURING_PHASE: 1, AT_TARGET: 2, BUBBLING_PHASE: 3};

let eventState;
let isEvent;

function defineConstants(target, table) {
  for (const key of Object.keys(table)) {
    Object.defineProperty(target, key, {value: table[key], enumerable: true});
  }
}

function isTrusted() {
  return false;
}

class Event {
  #state;

  constructor(type, options = undefined) {
    if (arguments.length === 0) {
      throw new TypeError('The "type" argument must be specified');
    }
    if (options !== undefined && options !== null &&
        typeof options !== 'object' && typeof options !== 'function') {
      throw new TypeError('The "options" argument must be an object');
    }
    const given = options ?? {};
    this.#state = {
      type: `${type}`,
      bubbles: !!given.bubbles,
      cancelable: !!given.cancelable,
      composed: !!given.composed,
      canceled: false,
      target: null,
      currentTarget: null,
      phase: NONE,
      stop: false,
      stopImmediate: false,
      dispatching: false,
      passive: false,
      timeStamp: now(),
    };
    // Unforgeable: an own property of every event.
    Object.defineProperty(this, 'isTrusted', {get: isTrusted, enumerable: true});
  }

  static {
    eventState = (event) => event.#state;
    isEvent = (value) => value !== null && typeof value === 'object' &&
        #state in value;
  }

  get type() {
    return this.#state.type;
  }
  get target() {
    return this.#state.target;
  }
  get srcElement() {
    return this.#state.target;
  }
  get currentTarget() {
    return this.#state.currentTarget;
  }
  get eventPhase() {
    return this.#state.phase;
  }
  get bubbles() {
    return this.#state.bubbles;
  }
  get cancelable() {
    return this.#state.cancelable;
  }
  get composed() {
    return this.#state.composed;
  }
  get defaultPrevented() {
    return this.#state.canceled;
  }
  get timeStamp() {
    return this.#state.timeStamp;
  }
  get returnValue() {
    return !this.#state.canceled;
  }
  set returnValue(value) {
    if (!value) this.preventDefault();
  }
  get cancelBubble() {
    return this.#state.stop;
  }
  set cancelBubble(value) {
    if (value) this.#state.stop = true;
  }
  composedPath() {
    const state = this.#state;
    return state.dispatching ? [state.currentTarget] : [];
  }
  stopPropagation() {
    this.#state.stop = true;
  }
  stopImmediatePropagation() {
    this.#state.stop = true;
    this.#state.stopImmediate = true;
  }
  preventDefault() {
    const state = this.#state;
    if (state.cancelable && !state.passive) state.canceled = true;
  }
}
defineConstants(Event, kPhases);

class CustomEvent extends Event {
  #detail;

  constructor(type, options = undefined) {
    if (arguments.length === 0) {
      throw new TypeError('The "type" argument must be specified');
    }
    super(type, options);
    this.#detail = options?.detail ?? null;
  }

  get detail() {
    return this.#detail;
  }
}

// --- EventTarget

let isSignal;
let signalAborted;
let watchSignal;

// The options of addEventListener: a boolean (capture) or a dictionary.
function listenerOptions(options) {
  if (options === null ||
      (typeof options !== 'object' && typeof options !== 'function')) {
    return {capture: !!options, once: false, passive: false, signal: undefined};
  }
  const capture = !!options.capture;
  const once = !!options.once;
  const passive = !!options.passive;
  const signal = options.signal;
  if (signal !== undefined && !isSignal(signal)) {
    throw new TypeError(
        'The "options.signal" property must be an instance of AbortSignal');
  }
  return {capture, once, passive, signal};
}

function captureOption(options) {
  if (options === null ||
      (typeof options !== 'object' && typeof options !== 'function')) {
    return !!options;
  }
  return !!options.capture;
}

// Calls an object listener's handleEvent, looked up at each call.
function callHandleEvent(event) {
  const handleEvent = this.handleEvent;
  if (typeof handleEvent !== 'function') {
    throw new TypeError('The listener\'s "handleEvent" is not a function');
  }
  handleEvent.call(this, event);
}

class EventTarget {
  // Listener records by event type, in the order they were added; made on
  // first use.
  #listeners = null;

  addEventListener(type, callback, options = undefined) {
    if (arguments.length < 2) {
      throw new TypeError('The "listener" argument must be specified');
    }
    type = `${type}`;
    const {capture, once, passive, signal} = listenerOptions(options);
    if (callback === null || callback === undefined) return;
    if (typeof callback !== 'function' && typeof callback !== 'object') {
      throw new TypeError(
          'The "listener" argument must be a function or an object');
    }
    if (signal !== undefined && signalAborted(signal)) return;
    if (this.#listeners === null) this.#listeners = new Map();
    let list = this.#listeners.get(type);
    if (list === undefined) {
      list = [];
      this.#listeners.set(type, list);
    }
    for (const record of list) {
      if (record.callback === callback && record.capture === capture) return;
    }
    const record =
        {callback, capture, once, passive, removed: false, signal, abort: null};
    list.push(record);
    if (signal !== undefined) {
      record.abort = () => this.#remove(type, record);
      watchSignal(signal, record.abort, true);
    }
  }

  removeEventListener(type, callback, options = undefined) {
    if (arguments.length < 2) {
      throw new TypeError('The "listener" argument must be specified');
    }
    if (this.#listeners === null) return;
    type = `${type}`;
    const capture = captureOption(options);
    const list = this.#listeners.get(type);
    if (list === undefined) return;
    for (const record of list) {
      if (record.callback === callback && record.capture === capture) {
        this.#remove(type, record);
        return;
      }
    }
  }

  #remove(type, record) {
    if (record.removed) return;
    record.removed = true;
    const list = this.#listeners.get(type);
    const at = list.indexOf(record);
    if (at >= 0) list.splice(at, 1);
    if (list.length === 0) this.#listeners.delete(type);
    if (record.abort !== null) watchSignal(record.signal, record.abort, false);
  }

  dispatchEvent(event) {
    if (!isEvent(event)) {
      throw new TypeError('The "event" argument must be an instance of Event');
    }
    const state = eventState(event);
    if (state.dispatching) {
      throw new DOMException(
          'The event is already being dispatched', 'InvalidStateError');
    }
    state.dispatching = true;
    state.target = this;
    state.currentTarget = this;
    state.phase = AT_TARGET;
    // At the target, listeners added for the capture phase run first, then
    // the others, each pass over the list as it was when the pass began:
    // listeners removed meanwhile are skipped, those added wait.
    for (const capture of [true, false]) {
      if (state.stop) break;
      const list = this.#listeners === null ? undefined :
                                               this.#listeners.get(state.type);
      if (list === undefined) continue;
      for (const record of list.slice()) {
        if (record.removed || record.capture !== capture) continue;
        if (record.once) this.#remove(state.type, record);
        state.passive = record.passive;
        const callback = record.callback;
        if (typeof callback === 'function') {
          invoke(callback, this, event);
        } else {
          invoke(callHandleEvent, callback, event);
        }
        state.passive = false;
        if (state.stopImmediate) break;
      }
    }
    state.dispatching = false;
    state.currentTarget = null;
    state.phase = NONE;
    state.stop = false;
    state.stopImmediate = false;
    return !state.canceled;
  }
}

// --- AbortSignal and AbortController

const kCreate = Symbol('create');
let abortSignal;

class AbortSignal extends EventTarget {
  #aborted = false;
  #reason = undefined;
  #handler = null;
  #handlerListener = null;
  // Signals made by any() that follow this one, held weakly: a signal that
  // never aborts must not keep every follower it ever had.
  #followers = null;

  constructor(key) {
    if (key !== kCreate) throw new TypeError('Illegal constructor');
    super();
  }

  static {
    isSignal = (value) => value !== null && typeof value === 'object' &&
        #aborted in value;
    signalAborted = (signal) => signal.#aborted;
    // Listeners for the abort of a signal given to addEventListener.
    watchSignal = (signal, listener, add) => {
      if (add) {
        signal.addEventListener('abort', listener, {once: true});
      } else {
        signal.removeEventListener('abort', listener);
      }
    };
    abortSignal = (signal, reason) => {
      if (signal.#aborted) return;
      signal.#aborted = true;
      signal.#reason = reason;
      const followers = signal.#followers;
      signal.#followers = null;
      signal.dispatchEvent(new Event('abort'));
      if (followers !== null) {
        for (const follower of followers) {
          const followed = follower.deref();
          if (followed !== undefined) abortSignal(followed, reason);
        }
      }
    };
  }

  get aborted() {
    return this.#aborted;
  }
  get reason() {
    return this.#reason;
  }
  throwIfAborted() {
    if (this.#aborted) throw this.#reason;
  }

  get onabort() {
    return this.#handler;
  }
  set onabort(value) {
    const handler = typeof value === 'function' ||
            (value !== null && typeof value === 'object') ?
        value :
        null;
    this.#handler = handler;
    if (handler !== null && this.#handlerListener === null) {
      this.#handlerListener = (event) => {
        const current = this.#handler;
        if (typeof current === 'function') current.call(this, event);
      };
      this.addEventListener('abort', this.#handlerListener);
    } else if (handler === null && this.#handlerListener !== null) {
      this.removeEventListener('abort', this.#handlerListener);
      this.#handlerListener = null;
    }
  }

  static abort(reason = undefined) {
    const signal = new AbortSignal(kCreate);
    signal.#aborted = true;
    signal.#reason = reason === undefined ? abortError() : reason;
    return signal;
  }

  static timeout(milliseconds) {
    const delay = Number(milliseconds);
    if (!Number.isFinite(delay) || delay < 0 ||
        delay > Number.MAX_SAFE_INTEGER) {
      throw new TypeError(
          'The "milliseconds" argument must be a finite number from 0 to ' +
          Number.MAX_SAFE_INTEGER);
    }
    const signal = new AbortSignal(kCreate);
    setBackgroundTimeout(() => {
      abortSignal(
          signal,
          new DOMException(
              'The operation was aborted due to timeout', 'TimeoutError'));
    }, Math.trunc(delay));
    return signal;
  }

  static any(signals) {
    const sources = [];
    for (const source of signals) {
      if (!isSignal(source)) {
        throw new TypeError(
            'The "signals" argument must be a sequence of AbortSignals');
      }
      sources.push(source);
    }
    const signal = new AbortSignal(kCreate);
    for (const source of sources) {
      if (source.#aborted) {
        signal.#aborted = true;
        signal.#reason = source.#reason;
        return signal;
      }
    }
    const follower = new WeakRef(signal);
    for (const source of sources) {
      if (source.#followers === null) source.#followers = new Set();
      const followers = source.#followers;
      // Forgotten followers are swept whenever the set has doubled.
      if (followers.size >= 16 && (followers.size & (followers.size - 1)) === 0) {
        for (const old of followers) {
          if (old.deref() === undefined) followers.delete(old);
        }
      }
      followers.add(follower);
    }
    return signal;
  }
}

class AbortController {
  #signal = new AbortSignal(kCreate);

  get signal() {
    return this.#signal;
  }
  abort(reason = undefined) {
    abortSignal(this.#signal, reason === undefined ? abortError() : reason);
  }
}

// As the web platform's interfaces have them: members enumerable, and a
// tag for Object.prototype.toString.
for (const type of [DOMException, Event, CustomEvent, EventTarget, AbortSignal,
                    AbortController]) {
  const prototype = type.prototype;
  for (const key of Object.getOwnPropertyNames(prototype)) {
    if (key === 'constructor') continue;
    const descriptor = Object.getOwnPropertyDescriptor(prototype, key);
    descriptor.enumerable = true;
    Object.defineProperty(prototype, key, descriptor);
  }
  Object.defineProperty(
      prototype, Symbol.toStringTag, {value: type.name, configurable: true});
}
defineConstants(Event.prototype, kPhases);

module.exports = {
  DOMException,
  Event,
  CustomEvent,
  EventTarget,
  AbortController,
  AbortSignal,
};
