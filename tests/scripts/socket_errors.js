// What each failing socket operation gives to script: thrown Errors,
// rejections with Errors or numbers, exactly as listed. An Error from a
// failed libuv call carries libuv's name of the error as `code`.

// Describes a settled promise: its kind of value, and the value.
async function outcome(promise) {
  const isPromise = promise instanceof Promise;
  try {
    const value = await promise;
    return [isPromise, 'resolved', value === undefined ? 'undefined' : value];
  } catch (reason) {
    if (reason instanceof Error) return [isPromise, 'rejected Error', reason.message];
    return [isPromise, 'rejected ' + typeof reason, reason];
  }
}

function thrown(f) {
  try {
    return ['returned', f()];
  } catch (error) {
    return ['threw', error instanceof Error, error.message];
  }
}

async function main() {
  const plain = new Socket();
  const closed = new Socket();
  await closed.close();

  const listening = new Socket();
  await listening.bind('127.0.0.1', @PORT@);
  print('listen', listening.listen(4, () => {}));

  const asyncCases = [
    ['write(42)', () => plain.write(42)],
    ['write()', () => plain.write()],
    ['write({})', () => plain.write({toString() { return 'x'; }})],
    ['write on unconnected', () => plain.write('abc')],
    ['read on unconnected', () => plain.read(() => {})],
    ['shutdown on unconnected', () => plain.shutdown()],
    ['accept with nothing pending', () => listening.accept()],
    ['accept on unconnected', () => plain.accept()],
    ['bind unresolvable', () => new Socket().bind('no-such-host.invalid', 80)],
    ['connect unresolvable', () => new Socket().connect('no-such-host.invalid', 80)],
    ['bind bad service', () => new Socket().bind('127.0.0.1', 'no-such-service')],
    ['connect NUL in host', () => new Socket().connect('127.0.0.1\0.example', 80)],
    ['bind port 70000', () => new Socket().bind('127.0.0.1', 70000)],
    ['connect port 65536', () => new Socket().connect('127.0.0.1', '65536')],
    ['connect refused', () => new Socket().connect('127.0.0.1', @PORT2@)],
    ['bind on closed', () => closed.bind('127.0.0.1', 0)],
    ['connect on closed', () => closed.connect('127.0.0.1', @PORT@)],
    ['read on closed', () => closed.read(() => {})],
    ['write on closed', () => closed.write('x')],
    ['shutdown on closed', () => closed.shutdown()],
    ['close on closed', () => closed.close()],
  ];
  for (const [name, start] of asyncCases) {
    print(name, ...await outcome(start()));
  }

  const syncCases = [
    ['listen twice', () => listening.listen(4, () => {})],
    ['listen on closed', () => closed.listen(4, () => {})],
    ['listen on closed again', () => closed.listen(4, () => {})],
    ['bind with a throwing host', () => plain.bind({toString() { throw new Error('no host'); }}, 1)],
    ['onError', () => plain.onError(() => {})],
    ['peerName unconnected', () => plain.peerName],
    ['isConnected unconnected', () => plain.isConnected],
  ];
  for (const [name, run] of syncCases) {
    print(name, ...thrown(run));
  }

  // close twice: the first promise resolves with 0 once, the second call
  // returns undefined; once closed, close resolves with 0 at once.
  const twice = new Socket();
  const first = twice.close();
  const second = twice.close();
  print('close twice', second, await first);
  print('close after closed', await twice.close());

  // A port that is taken: libuv reports it when the socket is used.
  const taken = new Socket();
  print('bind taken', ...await outcome(taken.bind('127.0.0.1', @PORT@)));
  print('listen taken', ...thrown(() => taken.listen(4, () => {})));

  // The codes scripts match on, from a rejection, a resolution and a throw.
  const codeOf = (promise) => promise.then(() => 'resolved', (e) => e.code);
  const thrownCode = (f) => {
    try {
      f();
      return 'returned';
    } catch (e) {
      return e.code;
    }
  };
  print('codes', await codeOf(new Socket().connect('127.0.0.1', @PORT2@)),
        await codeOf(closed.write('x')), await codeOf(plain.bind('no.such.host.invalid', 1)),
        thrownCode(() => closed.listen(4, () => {})));

  for (const socket of [plain, listening, taken]) await socket.close();
}

main().catch((error) => print('failed', String(error)));
