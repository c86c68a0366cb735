// Run in each app's task after its app.js. Requests arrive in batches and
// answers go back in batches, one remote call each way per batch instead of
// one per request. An answer is never held back for the others of its
// batch: it leaves as soon as the host has taken the answers before it.
(function () {
  'use strict';
  const app = exports;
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
  // bytes, client address, client port, ...]; answers are [id, status,
  // headers, body, ...] (the host's apps.js uses the same strides and status
  // codes).
  const REQUEST_STRIDE = 9;
  const ANSWER_STRIDE = 4;
  const FAILED = -1;              // then headers and body hold the message and place
  const NO_OBJECT = -2;
  const UNAVAILABLE = -3;         // rejected with the store's unavailable StoreError: 503

  let reply = null;
  let pending = [];               // answers not yet sent, ANSWER_STRIDE entries each
  let replying = false;           // answers on their way to the host
  let running = false;            // inside handle(): answer once at its end

  // Answers leave at once while none are on their way, else they gather
  // until the host has taken the previous ones.
  function flush() {
    if (replying || running || pending.length === 0) return;
    const answers = pending;
    pending = [];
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
    flush();
  }

  function answer(id, response) {
    if (response === null || typeof response !== 'object') return push(id, NO_OBJECT, null, null);
    push(id, response.status, response.headers, response.body);
  }

  function fail(id, error) {
    let storeDown = false;
    try {
      storeDown = error !== null && typeof error === 'object' && error.name === 'StoreError' &&
        error.code === 'unavailable';
    } catch (e) {
      storeDown = false;
    }
    if (storeDown) return push(id, UNAVAILABLE, null, null);
    let message;
    try {
      message = error !== null && typeof error === 'object' && typeof error.message === 'string'
        ? String(error.name) + ': ' + error.message : 'threw ' + String(error);
    } catch (e) {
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
          run(batch[i], {
            method: batch[i + 1], path: batch[i + 2], query: batch[i + 3],
            headers: batch[i + 4], body: batch[i + 5],
            bytes: batch[i + 6] !== undefined ? batch[i + 6] : new Uint8Array(0),
            clientAddress: batch[i + 7], clientPort: batch[i + 8]
          });
        }
      } finally {
        running = false;
      }
      flush();
    }
  };
})();
