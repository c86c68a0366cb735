// Remote calls: values both ways, callbacks into the caller, errors and
// promises as answers, and values that cannot be sent.
const child = new Task();
child.setImports({
  twice: (x) => x * 2,
  later: (x) => new Promise((resolve) => setTimeout(() => resolve(x + '!'), 1)),
});
child.activate();
(async () => {
  await child.execute('calls.js');
  const remote = await child.getExports();

  const values = [undefined, null, true, false, 0, -5, 3.25, 'text',
                  '\u00e9\u4e2d\ud83d\ude00', '', [1, [2, [3]]],
                  {a: 1, nested: {b: [true, null]}}];
  for (const value of values) {
    print('echo', value, await remote.echo(value));
  }
  print('hole and length', await remote.describe([, 1]));
  print('arguments', await remote.count(1, 'a', undefined));

  // A callback travels as a function and is called back across the pipe.
  print('callback', await remote.callBack((a, b) => a + b));
  print('imports called by the child', await remote.useImports(21));

  print('null answer', await remote.nothing());
  print('promise answer', await remote.slow('done'));
  for (const name of ['fail', 'failLater']) {
    try {
      await remote[name]();
    } catch (error) {
      print(name, error instanceof Error, Object.keys(error), error.message);
    }
  }
  const error = await remote.makeError();
  print('error as a value', error instanceof Error, Object.keys(error), error.message, typeof error.stack);

  // Values that cannot be sent throw in the caller and send nothing.
  const cyclic = {name: 'loop'};
  cyclic.self = cyclic;
  try {
    remote.echo(cyclic);
  } catch (error) {
    print('cyclic', error instanceof RangeError, error.message);
  }
  let deep = [];
  for (let i = 0; i < 5000; ++i) deep = [deep];
  try {
    remote.echo(deep);
  } catch (error) {
    print('deep', error instanceof RangeError);
  }
  // A throwing getter: its property goes as undefined and the exception
  // reaches the caller.
  const tricky = {before: 1, get broken() { throw new Error('getter failed'); }, after: 2};
  try {
    remote.keep(tricky);
  } catch (error) {
    print('getter', error.message);
  }
  print('sent instead', await remote.kept());
  child.kill();
})();
