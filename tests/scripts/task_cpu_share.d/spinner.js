// Shapes of a child that uses more CPU than its share.
function spin(ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {}
}

exports = {
  // Timer slices of `ms`, with nothing asked of it.
  slices(ms) {
    setInterval(() => spin(ms), 0);
  },
  // Busy only while serving: each call takes `ms`.
  serve(ms) {
    spin(ms);
    return 'served';
  },
  // A fifth of the time: within any share above that.
  light() {
    setInterval(() => spin(20), 100);
  },
  // Slices, after more calls of the parent's `big` than it takes answers
  // of in a turn: its requests wait for a while, also while it is stopped.
  greedy(ms, calls) {
    for (let i = 0; i < calls; i++) big().then(() => {}, () => {});
    setInterval(() => spin(ms), 0);
  },
  cpu() {
    return statistics.utime + statistics.stime;
  }
};
