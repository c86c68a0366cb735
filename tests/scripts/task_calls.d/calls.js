let kept;
exports = {
  echo: (value) => value,
  keep: (value) => { kept = value; },
  kept: () => [Object.keys(kept), kept.broken === undefined, kept.after],
  describe: (array) => [array.length, 0 in array, array[0], array[1]],
  count: function () { return arguments.length; },
  callBack: async (fn) => await fn(2, 3),
  useImports: async (x) => (await twice(x)) + ' ' + (await later('then')),
  nothing: () => null,
  slow: (x) => new Promise((resolve) => setTimeout(() => resolve(x), 1)),
  fail: () => { throw new Error('failed at once'); },
  failLater: () => Promise.reject(new RangeError('failed later')),
  makeError: () => new Error('only a value'),
};
