exports = {
  echo: (value) => value,
  // What the child sees, so that types are checked on its side too.
  describe: (value) => Object.prototype.toString.call(value) +
    (ArrayBuffer.isView(value) ? ' ' + value.byteOffset + '+' + value.byteLength + '/' + value.buffer.byteLength : ''),
  sum: (bytes) => { let total = 0; for (const b of bytes) total += b; return total; },
  fails: () => { throw new TypeError('no way', {cause: new RangeError('inner')}); },
  makeError: () => new TypeError('made', {cause: {code: 7}}),
};
