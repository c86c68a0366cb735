// The CPU share of a child task: past its share of one CPU over the
// window it is throttled, and ended (status 73) when it holds the share
// for three windows; time it spends stopped counts neither against its
// time limit nor against its stall timeout.
function ended(task) {
  const started = Date.now();
  return new Promise((resolve) => {
    task.onExit = (status, signal) => resolve({status: status + '/' + signal, ms: Date.now() - started});
  });
}

async function start(options, imports) {
  const task = new Task(options);
  if (imports) task.setImports(imports);
  task.activate();
  await task.execute('spinner.js');
  return {task, remote: await task.getExports(), end: ended(task)};
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const WINDOW = 1000;

(async () => {
  for (const options of [{cpuShare: 0}, {cpuShare: -1}, {cpuShare: 'x'}, {cpuShare: 2000},
    {cpuWindow: 100}, {cpuShare: 0.5, cpuWindow: 1000}]) {
    try {
      new Task(options).kill();
      print('accepted', JSON.stringify(options));
    } catch (e) {
      print('refused', JSON.stringify(options), e.name, e.message);
    }
  }

  const share = {cpuShare: 0.2, cpuWindow: WINDOW};
  // Ended after holding its share for three windows. The slices are
  // longer than the time limit allows once stops fall into them: the
  // limit counts CPU time only.
  const slices = await start(Object.assign({timeLimit: 400}, share));
  slices.remote.slices(250);
  // Ended the same way while it serves: serving earns nothing extra.
  const serving = await start(share);
  let served = 0;
  const serve = async () => {
    for (;;) {
      try {
        await serving.remote.serve(100);
        served++;
      } catch (e) {
        return;
      }
    }
  };
  serve();
  // Stopped with its requests waiting, longer than its stall timeout.
  const big = 'x'.repeat(1 << 20);
  const greedy = await start(Object.assign({stallTimeout: 300}, share), {big: () => big});
  greedy.remote.greedy(50, 16);
  // Within its share: never stopped, never ended.
  const light = await start({cpuShare: 0.5, cpuWindow: WINDOW});
  light.remote.light();
  // Over its share, held to it while it runs, and killed while stopped
  // (its window is longer, so that it is measured well before it holds
  // its share for three of them).
  const held = await start({cpuShare: 0.3, cpuWindow: 2 * WINDOW});
  held.remote.slices(100);

  await sleep(WINDOW * 2.4);
  const cpu = (run) => run.remote.cpu().then((seconds) => seconds, () => NaN);
  const before = await cpu(held);
  const lightBefore = await cpu(light);
  const t0 = Date.now();
  await sleep(WINDOW * 2);
  const used = (await cpu(held) - before) / ((Date.now() - t0) / 1000);
  const lightUsed = (await cpu(light) - lightBefore) / ((Date.now() - t0) / 1000);
  print('held to its share', used < 0.3 + 0.25, 'light ran', lightUsed > 0.05);
  held.task.kill();
  light.task.kill();

  for (const [name, run] of [['slices', slices], ['serving', serving], ['greedy', greedy],
    ['held', held], ['light', light]]) {
    const end = await run.end;
    const late = end.status === '73/0' ? ' after three windows ' + (end.ms >= 3 * WINDOW) : '';
    print(name, end.status + late);
  }
  print('served some', served > 0);
})();
