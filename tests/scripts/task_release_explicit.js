// release(proxy): the peer drops its export at once, later calls of the
// proxy are rejected, and anything else given to release is left alone.
async function exportsHeld(child) {
  return (await child.statistics()).exports;
}
function rejection(promise) {
  return promise.then((value) => 'resolved ' + value,
                      (error) => [error instanceof Error, error.message]);
}
(async () => {
  const child = new Task();
  child.activate();
  await child.execute('child.js');
  const remote = await child.getExports();
  // Plain calls throughout: a method call would send `remote` along.
  const {f, g, take, held} = remote;
  print('held before', await exportsHeld(child), statistics.imports);
  print('released', release(f));
  print('held after', await exportsHeld(child), statistics.imports);
  print('call after release', await rejection(f(2)));
  print('released again', release(f));
  print('not proxies', release(), release(1), release({}), release(print),
        release(() => 1));
  print('the others still work', await g(1));

  // A child lets go of a parent's function the same way.
  const callback = (x) => x * 100;
  print('child answer', await take(callback));
  print('parent exports after the child released', statistics.exports);
  print('child imports', await held());

  // A proxy released while its call is still waiting gets its answer.
  const answer = g(41);
  release(g);
  print('answer of a call made before release', await answer);
  print('held at the end', await exportsHeld(child));
  child.kill();
})();
