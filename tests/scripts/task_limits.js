// Memory and time limits of a child task, and the decode budget a parent
// holds each child's messages to.
function ended(task) {
  return new Promise((resolve) => {
    task.onExit = (status, signal) => resolve(status + '/' + signal);
  });
}

async function start(options) {
  const task = new Task(options);
  task.activate();
  await task.execute('hostile.js');
  return {task, remote: await task.getExports(), end: ended(task)};
}

async function passes(label, options, name, ...args) {
  const {task, remote, end} = await start(options);
  const call = remote[name](...args).then(() => 'answered', (e) => 'rejected: ' + e.message);
  print(label, await call, await end);
}

(async () => {
  for (const options of [undefined, 1, {memoryLimit: 1000}, {memoryLimit: 2 ** 60},
    {timeLimit: 0.5}, {timeLimit: 'x'}, {decodeLimits: 3}, {decodeLimits: {objects: -1}}]) {
    try {
      new Task(options).kill();
      print('accepted', JSON.stringify(options));
    } catch (e) {
      print('refused', JSON.stringify(options), e.name, e.message);
    }
  }

  const memory = {memoryLimit: 64 * 1024 * 1024};
  await passes('heap', memory, 'heap');
  await passes('buffers', memory, 'buffers');
  await passes('huge buffer', memory, 'hugeBuffer');
  await passes('wasm', memory, 'wasm');
  await passes('loop', {timeLimit: 300}, 'loop');

  // Busy under the limit, and then again under it: each callback has its own.
  const busy = await start({timeLimit: 1000});
  print('busy', await busy.remote.busy(600), await busy.remote.busy(600));
  busy.task.kill();
  print('busy ended', await busy.end);

  // What one message may decode to.
  await passes('same object', undefined, 'sameObject', 3000000);
  await passes('same function', undefined, 'sameFunction', 200000);
  await passes('settable', {decodeLimits: {objects: 10}}, 'objects', 10);
  await passes('settable bytes', {decodeLimits: {bytes: 40000}}, 'string', 40001);
  // Charged what the engine makes of it: a 3 MB message of objects with a
  // few large indices, from a child with a small memory limit, passes no
  // default budget.
  await passes('elements', {memoryLimit: 32 * 1024 * 1024}, 'elements', 40000);

  const honest = await start();
  const objects = await honest.remote.objects(100000);
  const numbers = await honest.remote.numbers(1000000);
  const text = await honest.remote.string(64 * 1024 * 1024);
  print('honest', objects.length, objects[99999].id, numbers.length, numbers[999999], text.length);
  const few = await honest.remote.sameObject(1000);
  print('few', few.length);
  honest.task.kill();
  print('honest ended', await honest.end);
})();
