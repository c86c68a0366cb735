// A small JSON API of named counters, kept in the store.
//   GET    /            all counters: {"counters": {"name": value, ...}}
//   GET    /NAME        {"name": NAME, "value": n}
//   POST   /NAME        adds 1, or the number in the body {"by": n}; answers as GET
//   DELETE /NAME        removes the counter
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

// Updates of one counter run one after another, so none is lost.
const queues = new Map();
function serialized(name, work) {
  const previous = queues.get(name) || Promise.resolve();
  const next = previous.then(work, work);
  queues.set(name, next);
  next.then(() => { if (queues.get(name) === next) queues.delete(name); }, () => {});
  return next;
}

async function handleRequest(request) {
  if (request.path === '/') {
    if (request.method !== 'GET' && request.method !== 'HEAD') return json(405, {error: 'use GET'});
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
        } catch (e) {
          return json(400, {error: 'body must be JSON like {"by": 2}'});
        }
        by = given && given.by;
        if (!Number.isSafeInteger(by)) return json(400, {error: '"by" must be an integer'});
      }
      return serialized(name, async () => {
        const value = (await read(name)) + by;
        await store.set('counter/' + name, String(value));
        return json(200, {name, value});
      });
    }
    case 'DELETE':
      return serialized(name, async () => {
        const removed = await store.remove('counter/' + name);
        return removed ? {status: 204} : json(404, {error: 'no such counter'});
      });
    default:
      return json(405, {error: 'use GET, POST or DELETE'});
  }
}

exports = {handleRequest};
