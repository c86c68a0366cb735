// args: --expose-gc
// Collected proxies release their exports: the child drops its function
// once every proxy the parent made for it is gone.
let first;
let second;
function plainCall(exports, value) {
  const f = exports.f;
  return f(value);
}
async function exportsHeld(child) {
  return (await child.statistics()).exports;
}
(async () => {
  const child = new Task();
  child.activate();
  await child.execute('child.js');
  first = await child.getExports();
  second = await child.getExports();
  print('two proxies for one export', first.f !== second.f, await exportsHeld(child));
  print('calls', await plainCall(first, 1), await plainCall(second, 2));
  first = null;
  gc();
  print('one proxy left', await exportsHeld(child), await plainCall(second, 3));
  second = null;
  gc();
  print('none left', await exportsHeld(child));
  print('parent imports', statistics.imports);
  child.kill();
})();
