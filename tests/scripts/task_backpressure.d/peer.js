const kilobyte = 'k'.repeat(1024);
exports = {
  kilobyte: () => kilobyte,
  // Calls the parent's function n times at once and waits for every answer.
  flood: async (n) => {
    const calls = [];
    for (let i = 0; i < n; i++) calls.push(fetchKilobyte());
    const answers = await Promise.all(calls);
    return answers.reduce((sum, a) => sum + a.length, 0);
  },
  // Calls without ever returning to the loop, so no answer is ever read.
  neverReads: () => { for (;;) fetchKilobyte(); },
};
