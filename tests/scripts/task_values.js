// The values after the first ten tags through a child and back: bytes and
// views, dates, maps and sets, bigints, regular expressions and errors.
const child = new Task();
child.activate();
const same = (a, b) => a.length === b.length && a.every((x, i) => Object.is(x, b[i]));
(async () => {
  await child.execute('echo.js');
  const {echo, describe, fails, makeError, sum} = await child.getExports();

  const all = new Uint8Array(1 << 20);
  for (let i = 0; i < all.length; i++) all[i] = i & 255;
  const big = await echo(all);
  print('1 MiB of all byte values', big instanceof Uint8Array, big.length, same(Array.from(big), Array.from(all)));

  // Calls made back to back fill the pipe; what it cannot take at once is
  // copied at the call, so changing the arrays afterwards changes nothing sent.
  const sent = [];
  for (let k = 1; k <= 8; k++) sent.push(new Uint8Array(1 << 20).fill(k));
  const sums = sent.map((a) => sum(a));
  for (const a of sent) a.fill(0);
  print('sent as they were at the call', (await Promise.all(sums)).join());

  const buffer = new ArrayBuffer(16);
  new Uint8Array(buffer).set([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16]);
  const window = new Uint8Array(buffer, 4, 6);
  print('a window of a buffer, seen by the child:', await describe(window));
  const back = await echo(window);
  print('back:', back.byteOffset, back.byteLength, back.buffer.byteLength, Array.from(back).join(','));
  const echoedBuffer = await echo(buffer);
  print('ArrayBuffer', echoedBuffer instanceof ArrayBuffer, echoedBuffer.byteLength, new Uint8Array(echoedBuffer)[15]);
  print('empty', (await echo(new Uint8Array(0))).length, (await echo(new ArrayBuffer(0))).byteLength);

  const kinds = [
    new Int8Array([-128, 127]), new Uint8ClampedArray([0, 255]), new Int16Array([-32768, 32767]),
    new Uint16Array([65535]), new Int32Array([-2147483648]), new Uint32Array([4294967295]),
    new Float32Array([1.5, NaN]), new Float64Array([-0, Infinity, 0.1]),
    new BigInt64Array([-(2n ** 63n)]), new BigUint64Array([2n ** 64n - 1n]),
  ];
  for (const view of kinds) {
    const got = await echo(view);
    print(view.constructor.name, got.constructor === view.constructor, same(Array.from(got), Array.from(view)));
  }
  const data = new DataView(buffer, 2, 5);
  const gotData = await echo(data);
  print('DataView', gotData instanceof DataView, gotData.byteLength, gotData.getUint8(0));

  const date = new Date(Date.UTC(2024, 1, 29, 12, 30, 15, 250));
  const gotDate = await echo(date);
  print('Date', gotDate instanceof Date, gotDate.toISOString(), isNaN(await echo(new Date(NaN))));

  const deep = new Map([['a', new Map([[1, new Map([[{k: 1}, new Set([1, 'x', null])]])]])], [2n, [1, 2]]]);
  const gotDeep = await echo(deep);
  const third = gotDeep.get('a').get(1);
  const [[key, set]] = third;
  print('Maps three deep', gotDeep instanceof Map, Array.from(gotDeep.keys()).map(String).join(','),
    third instanceof Map, JSON.stringify(key), set instanceof Set, Array.from(set).join('|'), gotDeep.get(2n).join());
  print('Set order', Array.from(await echo(new Set([3, 1, 2, 'z', 1]))).join(','));

  for (const n of [0n, 1n, -1n, 2n ** 64n, -(2n ** 200n) + 12345n]) {
    const got = await echo(n);
    print('BigInt', typeof got, got === n);
  }
  for (const r of [/a+b/gi, /x.y/msuy, /(?<year>\d{4})/d, new RegExp('')]) {
    const got = await echo(r);
    print('RegExp', got instanceof RegExp, String(got) === String(r), got.flags);
  }

  const inner = new RangeError('inner');
  const outer = new TypeError('outer', {cause: new Error('middle', {cause: inner})});
  const gotError = await echo(outer);
  print('Error', gotError instanceof TypeError, gotError.name, gotError.message,
    gotError.stack === outer.stack, Object.keys(gotError).length);
  print('cause chain', gotError.cause instanceof Error, gotError.cause.message,
    gotError.cause.cause instanceof RangeError, gotError.cause.cause.message, 'cause' in gotError.cause.cause);
  class Custom extends Error {}
  const custom = new Custom('mine');
  custom.name = 'Custom';
  const gotCustom = await echo(custom);
  print('other names', gotCustom instanceof Error, gotCustom.name, String(gotCustom));
  print('inside values', (await echo({e: new SyntaxError('s')})).e instanceof SyntaxError);
  const made = await makeError();
  print('a result', made instanceof TypeError, made.message, made.cause.code);

  try {
    await fails();
  } catch (e) {
    print('a rejection keeps the description:', e instanceof Error, typeof e.message, e.message,
      typeof e.lineNumber, Array.isArray(e.stackTrace));
  }

  const cyclic = new Map();
  cyclic.set('self', cyclic);
  try {
    await echo(cyclic);
  } catch (e) {
    print('cyclic map:', e.name, e.message);
  }
  const selfCause = new Error('loop');
  selfCause.cause = selfCause;
  try {
    await echo(selfCause);
  } catch (e) {
    print('cyclic cause:', e.name);
  }
  child.kill();
})();
