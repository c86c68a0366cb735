// Run in each app's task after its app.js. Requests arrive in batches and
// answers go back in batches, one remote call each way per batch instead of
// one per request. An answer is never held back for the others of its
// batch: it leaves as soon as the host has taken the answers before it.
(function () {
  'use strict';
  // exports (assigned, or an app.mjs's default export), else module.exports.
  const app = exports !== undefined ? exports
    : typeof module === 'object' && module !== null ? module.exports : undefined;
  const handle = typeof app === 'function' ? app
    : app && typeof app.handleRequest === 'function' ? app.handleRequest : null;
  if (!handle) {
    exports = undefined;
    return;
  }
  // store.get(key) would send the store object along as the receiver of
  // the call; bare calls send nothing.
  if (typeof store === 'object' && store !== null) {
    for (const name of ['get', 'set', 'remove', 'compareAndSet', 'getAll']) {
      const call = store[name];
      if (typeof call === 'function') store[name] = (...args) => call(...args);
    }
  }

  // Batches from the host are [id, method, path, query, headers, body,
  // client address, client port, ...], body the bytes as sent in a byte
  // string; answers are [id, status, headers, body, ...] (the host's apps.js
  // uses the same strides and status codes).
  const REQUEST_STRIDE = 8;
  const ANSWER_STRIDE = 4;
  const FAILED = -1;              // then headers and body hold the message and place
  const NO_OBJECT = -2;
  const UNAVAILABLE = -3;         // rejected with the store's unavailable StoreError: 503
  // Answers leave in batches of at most ANSWER_COUNT answers and
  // ANSWER_BYTES of bodies (a larger answer goes alone), as the host bounds
  // its batches of requests: however many clients wait at once, no message
  // grows past these bounds.
  const ANSWER_COUNT = 64;
  const ANSWER_BYTES = 4 * 1024 * 1024;
  const ANSWER_OVERHEAD = 512;    // bytes an answer counts besides its body

  // The body's text keeps a byte order mark, as the bytes do.
  const decoder = new TextDecoder('utf-8', {ignoreBOM: true});
  const EMPTY = '';

  function toBytes(body) {
    const bytes = new Uint8Array(body.length);
    for (let i = 0; i < body.length; i++) bytes[i] = body.charCodeAt(i);
    return bytes;
  }

  // What an answer's body counts: two bytes a character for text (the most
  // a character takes on the way).
  function sizeOf(body) {
    if (typeof body === 'string') return ANSWER_OVERHEAD + 2 * body.length;
    if (body instanceof ArrayBuffer || ArrayBuffer.isView(body)) return ANSWER_OVERHEAD + body.byteLength;
    return ANSWER_OVERHEAD;
  }

  let reply = null;
  let pending = [];               // answers not yet sent, ANSWER_STRIDE entries each
  let pendingSizes = [];          // what each of them counts
  let replying = false;           // answers on their way to the host
  let running = false;            // inside handle(): answer once at its end

  // Answers leave at once while none are on their way, else they gather
  // until the host has taken the previous ones.
  function flush() {
    if (replying || running || pending.length === 0) return;
    let count = 0;
    let bytes = 0;
    while (count < pendingSizes.length && count < ANSWER_COUNT &&
           (count === 0 || bytes + pendingSizes[count] <= ANSWER_BYTES)) {
      bytes += pendingSizes[count];
      count += 1;
    }
    let answers;
    if (count === pendingSizes.length) {
      answers = pending;
      pending = [];
      pendingSizes = [];
    } else {
      answers = pending.splice(0, count * ANSWER_STRIDE);
      pendingSizes.splice(0, count);
    }
    replying = true;
    let sent;
    try {
      sent = reply(answers);
    } catch (e) {
      // One answer could not be sent (a cycle, a throwing getter): send
      // every answer of this batch as a failure instead.
      const failed = [];
      const why = 'its response cannot be sent: ' + String(e && e.message);
      for (let i = 0; i < answers.length; i += ANSWER_STRIDE) failed.push(answers[i], FAILED, why, '');
      sent = reply(failed);
    }
    const next = () => {
      replying = false;
      flush();
    };
    if (sent && typeof sent.then === 'function') sent.then(next, next);
    else replying = false;
  }

  function push(id, status, headers, body) {
    pending.push(id, status, headers, body);
    pendingSizes.push(sizeOf(body));
    flush();
  }

  function answer(id, response) {
    if (response === null || typeof response !== 'object') return push(id, NO_OBJECT, null, null);
    push(id, response.status, response.headers, response.body);
  }

  function fail(id, error) {
    let storeDown;
    try {
      storeDown = error !== null && typeof error === 'object' && error.name === 'StoreError' &&
        error.code === 'unavailable';
    } catch {
      storeDown = false;
    }
    if (storeDown) return push(id, UNAVAILABLE, null, null);
    let message;
    try {
      message = error !== null && typeof error === 'object' && typeof error.message === 'string'
        ? String(error.name) + ': ' + error.message : 'threw ' + String(error);
    } catch {
      message = 'threw a value that cannot be shown';
    }
    let where = '';
    if (error !== null && typeof error === 'object' && typeof error.stack === 'string') {
      const frame = error.stack.split('\n')[1];
      if (frame) where = frame.trim();
    }
    push(id, FAILED, message, where);
  }

  function run(id, request) {
    let result;
    try {
      result = handle(request);
    } catch (e) {
      return fail(id, e);
    }
    if (result !== null && typeof result === 'object' && typeof result.then === 'function') {
      result.then((response) => answer(id, response), (e) => fail(id, e));
    } else {
      answer(id, result);
    }
  }

  exports = {
    start(replyFunction) {
      reply = replyFunction;
    },
    handle(batch) {
      running = true;
      try {
        for (let i = 0; i + REQUEST_STRIDE - 1 < batch.length; i += REQUEST_STRIDE) {
          const body = typeof batch[i + 5] === 'string' ? batch[i + 5] : EMPTY;
          const bytes = toBytes(body);
          run(batch[i], {
            method: batch[i + 1], path: batch[i + 2], query: batch[i + 3],
            headers: batch[i + 4], body: body.length === 0 ? EMPTY : decoder.decode(bytes),
            bytes, clientAddress: batch[i + 6], clientPort: batch[i + 7]
          });
        }
      } finally {
        running = false;
      }
      flush();
    }
  };
})();
