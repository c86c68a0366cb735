// A small JSON API of named counters, kept in the store.
//   GET    /            all counters: {"counters": {"name": value, ...}}
//   GET    /NAME        {"name": NAME, "value": n}
//   POST   /NAME        adds 1, or the number in the body {"by": n}; answers as GET
//   DELETE /NAME        removes the counter
'use strict';
const NAME = /^[A-Za-z0-9_-]{1,64}$/;

function json(status, value) {
  return {
    status,
    headers: {'Content-Type': 'application/json; charset=utf-8'},
    body: JSON.stringify(value) + '\n'
  };
}

async function read(name) {
  const stored = await store.get('counter/' + name);
  return stored === undefined ? 0 : Number(stored);
}

const READ_ONLY = 'GET, HEAD';
const READ_WRITE = 'GET, HEAD, POST, DELETE';

function notAllowed(allow, error) {
  const response = json(405, {error});
  response.headers.Allow = allow;
  return response;
}

// Adds `by` with compare-and-set: a write that slipped in between the read
// and the write (another task of this app, during a deploy) makes the
// swap fail, and the update runs again on the new value.
async function add(name, by) {
  for (;;) {
    const stored = await store.get('counter/' + name);
    const value = (stored === undefined ? 0 : Number(stored)) + by;
    if (await store.compareAndSet('counter/' + name, stored, String(value))) return value;
  }
}

async function handleRequest(request) {
  if (request.path === '/') {
    if (request.method !== 'GET' && request.method !== 'HEAD') return notAllowed(READ_ONLY, 'use GET');
    const counters = {};
    for (const key of await store.getAll()) {
      if (key.startsWith('counter/')) counters[key.slice(8)] = await read(key.slice(8));
    }
    return json(200, {counters});
  }
  const name = request.path.slice(1);
  if (!NAME.test(name)) return json(404, {error: 'counter names are letters, digits, - and _'});
  switch (request.method) {
    case 'GET':
    case 'HEAD':
      return json(200, {name, value: await read(name)});
    case 'POST': {
      let by = 1;
      if (request.body.trim() !== '') {
        let given;
        try {
          given = JSON.parse(request.body);
        } catch {
          return json(400, {error: 'body must be JSON like {"by": 2}'});
        }
        by = given && given.by;
        if (!Number.isSafeInteger(by)) return json(400, {error: '"by" must be an integer'});
      }
      return json(200, {name, value: await add(name, by)});
    }
    case 'DELETE': {
      const removed = await store.remove('counter/' + name);
      return removed ? {status: 204} : json(404, {error: 'no such counter'});
    }
    default:
      return notAllowed(READ_WRITE, 'use GET, POST or DELETE');
  }
}

exports = {handleRequest};
