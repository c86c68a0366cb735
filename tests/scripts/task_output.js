// args: --quiet
// A parent takes its child's standard output and error: lines, a line cut
// at the line limit, and the lines dropped over the rate.
const lines = [];
const child = new Task({
  outputLineLimit: 40,
  outputRate: 20,
  onOutput: (line, stream, dropped) => lines.push([stream, line, dropped]),
});
child.activate();
child.onExit = () => setTimeout(() => {
  for (const entry of lines.slice(0, 4)) print(entry);
  const flood = lines.slice(4);
  const delivered = flood.filter(([, line]) => line !== null).length;
  const dropped = flood.reduce((sum, [, , n]) => sum + n, 0);
  print('flood lines delivered', delivered >= 20 && delivered < 300, 'dropped', dropped > 600);
  print('every line accounted for', delivered + dropped >= 1000);
}, 100);
(async () => {
  await child.execute('noisy.js');
  const remote = await child.getExports();
  await remote.report();
  await new Promise((resolve) => setTimeout(resolve, 200));
  await remote.flood(1000);
  setTimeout(() => child.kill(), 300);
})();
for (const bad of [{onOutput: 1}, {outputRate: 0}, {outputLineLimit: 2e6}]) {
  try {
    new Task(bad);
  } catch (e) {
    print(e.message);
  }
}
