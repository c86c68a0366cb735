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
  let reply = null;
  let pending = null;             // [id, result, id, result, ...]

  function flush() {
    const answers = pending;
    pending = null;
    reply(answers);
  }

  function answer(id, result) {
    if (pending === null) {
      pending = [];
      setTimeout(flush, 0);
    }
    pending.push(id, result);
  }

  function failure(error) {
    let message;
    try {
      message = error instanceof Error ? error.name + ': ' + error.message : 'threw ' + String(error);
    } catch (e) {
      message = 'threw a value that cannot be shown';
    }
    let where = '';
    if (error instanceof Error && typeof error.stack === 'string') {
      const frame = error.stack.split('\n')[1];
      if (frame) where = frame.trim();
    }
    return {error: message, where};
  }

  function run(id, request) {
    let result;
    try {
      result = handle(request);
    } catch (e) {
      return answer(id, failure(e));
    }
    if (result !== null && typeof result === 'object' && typeof result.then === 'function') {
      result.then((response) => answer(id, {response}), (e) => answer(id, failure(e)));
    } else {
      answer(id, {response: result});
    }
  }

  exports = {
    start(replyFunction) {
      reply = replyFunction;
    },
    handle(batch) {              // [id, request, id, request, ...]
      for (let i = 0; i + 1 < batch.length; i += 2) run(batch[i], batch[i + 1]);
    }
  };
})();
