// args: --quiet
// Back-pressure between tasks: two tasks that flood each other with calls
// both finish; a child that never reads its answers is stopped once it
// stalls, and the parent's memory stays bounded meanwhile.
const kilobyte = 'k'.repeat(1024);
function rss() {
  return statistics.maxrss * 1024;
}

(async () => {
  const peer = new Task();
  peer.setImports({fetchKilobyte: () => kilobyte});
  peer.activate();
  await peer.execute('peer.js');
  const remote = await peer.getExports();
  const fetch = remote.kilobyte;
  const flood = remote.flood;
  // 20,000 calls each way at the same time: 20 MB of answers owed to
  // each side, more than either holds before it makes requests wait.
  const mine = [];
  for (let i = 0; i < 20000; i++) mine.push(fetch());
  const [theirs, answers] = await Promise.all([flood(20000), Promise.all(mine)]);
  print('both floods answered', theirs, answers.length * 1024);
  peer.kill();

  const before = rss();
  const stalled = new Task({stallTimeout: 1000});
  stalled.setImports({fetchKilobyte: () => kilobyte});
  stalled.activate();
  const ended = new Promise((resolve) => {
    stalled.onExit = (status, signal) => resolve(signal);
  });
  await stalled.execute('peer.js');
  const never = (await stalled.getExports()).neverReads;
  const call = never().then(() => 'answered', (e) => e.message);
  print('stalled child', await call, 'signal', await ended);
  const grown = rss() - before;
  print('parent grew under 200 MB', grown < 200 * 1024 * 1024);
})();
