// The end of a child: onExit, requests it never answered, and what is left
// of the Task object and the proxies afterwards.
function settled(label, promise) {
  return promise.then((value) => print(label, 'resolved', value),
                      (error) => print(label, 'rejected', error instanceof Error, error.message));
}
(async () => {
  const first = new Task();
  first.activate();
  await first.execute('child.js');
  const remote = await first.getExports();
  settled('pending call', remote.never());
  settled('answered first', remote.echo('before the end'));
  const ended = new Promise((resolve) => {
    first.onExit = (status, signal) => {
      print('first ended', status, signal);
      resolve();
    };
  });
  settled('call that exits', remote.quit(7));
  await ended;

  // The proxy's task is gone: the call yields undefined and is reported.
  print('call after the end', remote.echo(1));
  first.kill();
  await settled('getExports after the end', first.getExports());
  await settled('execute after the end', first.execute('child.js'));
  await settled('statistics after the end', first.statistics());
  first.onExit = () => print('never called');
  // Functions meant for a child that has gone are not kept as exports.
  first.setImports({f: () => 1});
  await settled('execute with a function', first.execute(() => 2));
  print('exports held for ended children', statistics.exports);

  const second = new Task();
  second.activate();
  await second.execute('child.js');
  const other = await second.getExports();
  const waiting = settled('pending at kill', other.never());
  second.onExit = (status, signal) => print('second ended', status, signal);
  second.kill();
  await waiting;
})();
