// args: --quiet
// A child executes *.mjs files as ES modules: execute resolves once the
// module's top-level await has settled, and the child's exports become
// the default export (the namespace when there is none). Failures before
// and after an await reject with the error's description; a module runs
// once however often it is executed; an untrusted child imports from its
// own folder.
function describe(e) {
  return e && typeof e === 'object' ? {message: e.message, lineNumber: e.lineNumber} : e;
}
(async () => {
  const child = new Task();
  child.activate();
  await child.execute('worker.mjs');
  const worker = await child.getExports();
  print('default export', worker.ready, await worker.twice(21), await worker.greet('parent'));
  await child.execute('worker.mjs');
  print('executed again', (await child.getExports()).ready);
  await child.execute('named.mjs');
  const named = await child.getExports();
  print('namespace', Object.keys(named).sort(), named.answer, await named.add(2, 3));
  for (const file of ['fails-early.mjs', 'fails-late.mjs', 'unlinked.mjs', 'missing.mjs']) {
    await child.execute(file).then(() => print(file, 'resolved'),
                                   (e) => print(file, 'rejected', describe(e)));
  }
  child.kill();

  const untrusted = new Task();
  untrusted.trusted = false;
  untrusted.activate();
  await untrusted.execute('worker.mjs');
  print('untrusted', await (await untrusted.getExports()).twice(4));
  untrusted.kill();
})();
