// Values through a round trip to a child and back: numbers at the edges of
// their encodings, and the kinds of value that are not sent as they are
// (symbols, boxed primitives).
const child = new Task();
child.activate();
(async () => {
  await child.execute('echo.js');
  const echo = (await child.getExports()).echo;
  const numbers = [0, -0, 1, -1, 2147483647, -2147483648, 2147483648,
                   -2147483649, 4294967295, 4294967296, 1.5, -1.5, NaN,
                   Infinity, -Infinity, 2 ** 53, Number.MAX_VALUE,
                   Number.MIN_VALUE, Number.EPSILON];
  for (const n of numbers) {
    const back = await echo(n);
    print(String(Object.is(n, -0) ? '-0' : n), Object.is(back, n), typeof back);
  }
  print('seen by the child', await (await child.getExports()).kinds(-0, 4294967295, NaN));

  const object = {b: 1, a: 2, 7: 'index', [Symbol('hidden')]: 3};
  Object.defineProperty(object, 'quiet', {value: 4, enumerable: false});
  print('own enumerable keys only', await echo(object));
  print('symbol', await echo(Symbol('s')), 'bigint', typeof await echo(10n));
  print('boxed', await echo(new Number(5)), await echo(new String('ab')));
  print('date and map', (await echo(new Date(0))) instanceof Date, (await echo(new Map([[1, 2]]))).get(1));
  print('proto key stays a key', Object.keys(await echo(JSON.parse('{"__proto__": {"x": 1}}'))));
  const long = 'x'.repeat(100000) + '\u00e9';
  print('long string', (await echo(long)) === long);
  child.kill();
})();
