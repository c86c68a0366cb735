// execute, getExports and statistics of a child, answered through promises.
const child = new Task();
child.activate();
function show(label, promise) {
  return promise.then(
    (value) => print(label, 'resolved', value),
    (error) => print(label, 'rejected', error instanceof Error, error));
}
(async () => {
  await show('exports before any script', child.getExports());
  await show('good script', child.execute('good.js'));
  await show('throwing script', child.execute('throws.js'));
  await show('missing file', child.execute('missing.js'));
  await show('no argument', child.execute());
  const exports = await child.getExports();
  print('exports', Object.keys(exports), exports.value, typeof exports.nested.fn);
  const stats = await child.statistics();
  print('child statistics', Object.keys(stats));
  print('child counts', stats.promises, stats.exports, stats.imports, stats.sockets);
  print('parent imports', statistics.imports);
  child.kill();
})();
