// args: --expose-gc
// Sockets are destroyed when collected, but never while an operation they
// started is still in flight.

const tick = () => new Promise((resolve) => setTimeout(resolve, 1));
async function until(condition) {
  for (let i = 0; i < 5000 && !condition(); ++i) await tick();
}
function counts() {
  const s = statistics;
  return [s.sockets, s.openSockets];
}
function delta(before) {
  const now = counts();
  return [now[0] - before[0], now[1] - before[1]];
}

// Each starts an operation on a socket that nothing else refers to.
function connectAndDrop(port) { return new Socket().connect('localhost', port); }
function bindAndDrop() { return new Socket().bind('localhost', 0); }
function writeAndDrop(port, text) {
  const socket = new Socket();
  return socket.connect('127.0.0.1', port).then(() => socket.write(text));
}

async function main() {
  const start = counts();
  const server = new Socket();
  await server.bind('127.0.0.1', @PORT@);
  let received = 0;
  let ends = 0;
  const peers = [];
  server.listen(16, () => server.accept().then((peer) => {
    peers.push(peer);
    peer.read((data) => {
      if (data === undefined) ++ends; else received += data.length;
    });
  }));
  const base = counts();

  // Collected while the name is being resolved: still connects.
  const connecting = connectAndDrop(@PORT@);
  const binding = bindAndDrop();
  gc();
  print('connect after gc', await connecting);
  print('bind after gc', await binding);

  // Collected while a large write is under way: the write completes.
  const big = 'z'.repeat(8 << 20);
  const writing = writeAndDrop(@PORT@, big);
  await tick();
  gc();
  print('write after gc', await writing);
  await until(() => received === big.length);
  print('received', received);

  // Nothing is in flight any more: collection closes and deletes them all.
  gc();
  await until(() => ends === 2 && delta(base)[1] === 0);
  print('ends seen by the server', ends);
  print('left after collection (the two peers)', delta(base));

  // Dropped without close: closed, then deleted.
  (() => { new Socket(); })();
  let before = counts();
  gc();
  await until(() => delta(before)[1] === -1);
  print('dropped open socket', delta(before));

  // Closed first, dropped later: deleted at collection, also when it was
  // handed callbacks that refer to it after it had closed.
  await (async () => {
    const socket = new Socket();
    await socket.close();
    socket.read(() => socket);
    socket.onError(() => socket);
    try { socket.listen(1, () => socket); } catch (e) {}
  })();
  await tick();
  before = counts();
  gc();
  print('dropped closed socket', delta(before));

  for (let i = 0; i < peers.length; ++i) await peers[i].close();
  peers.length = 0;
  await server.close();
  return start;
}

// Once main has returned, nothing refers to its sockets any more.
main().then(async (start) => {
  await tick();
  gc();
  await until(() => counts()[0] === start[0]);
  print('back to start', delta(start));
}).catch((error) => print('failed', String(error)));
