print('hello');
print('x'.repeat(100));
exports = {
  flood: (n) => { for (let i = 0; i < n; i++) print(i); return n; },
  // A report on standard error holds the message as it is.
  report: () => setTimeout(() => { throw new Error('\x1b[31mred\x07'); }, 0),
};
