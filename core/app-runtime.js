// Run in each app's task after its app.js. Requests arrive in batches and
// answers go back in batches, one remote call each way per batch instead of
// one per request. Each answer leaves on the task's next turn, so a slow
// request never holds back the others.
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
    for (const name of ['get', 'set', 'remove', 'getAll']) {
      const call = store[name];
      if (typeof call === 'function') store[name] = (...args) => call(...args);
    }
  }

  let reply = null;
  let pending = null;             // [id, status, headers, body, ...]

  const FAILED = -1;              // then headers and body hold the message and place
  const NO_OBJECT = -2;

  function flush() {
    const answers = pending;
    pending = null;
    reply(answers);
  }

  function push(id, status, headers, body) {
    if (pending === null) {
      pending = [];
      setTimeout(flush, 0);
    }
    pending.push(id, status, headers, body);
  }

  function answer(id, response) {
    if (response === null || typeof response !== 'object') return push(id, NO_OBJECT, null, null);
    push(id, response.status, response.headers, response.body);
  }

  function fail(id, error) {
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
    handle(batch) {              // [id, method, path, query, headers, body, ...]
      for (let i = 0; i + 5 < batch.length; i += 6) {
        run(batch[i], {
          method: batch[i + 1], path: batch[i + 2], query: batch[i + 3],
          headers: batch[i + 4], body: batch[i + 5]
        });
      }
    }
  };
})();
