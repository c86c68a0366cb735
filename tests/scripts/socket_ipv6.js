// Sockets over IPv6: binding the loopback and the any address, connecting
// to an IPv6 literal, an IPv6 peer name, and a listener on :: taking IPv4
// clients too; names keep resolving to IPv4 first.
async function echoServer(address, port) {
  const listener = new Socket();
  await listener.bind(address, port);
  listener.listen(8, async () => {
    const socket = await listener.accept();
    const peer = socket.peerName;
    socket.read((data) => {
      if (data !== undefined) socket.write(peer + ' said ' + data).then(() => socket.close());
    });
  });
  return listener;
}

async function ask(address, port) {
  const socket = new Socket();
  try {
    await socket.connect(address, port);
  } catch (e) {
    return address + ': ' + e;
  }
  const answer = new Promise((resolve) => socket.read((data) => resolve(data)));
  await socket.write('hello');
  const text = await answer;
  await socket.close();
  return address + ': ' + text;
}

async function main() {
  const loopback = await echoServer('::1', '@PORT@');
  print(await ask('::1', '@PORT@'));
  print(await ask('127.0.0.1', '@PORT@'));        // refused: IPv6 only
  loopback.close();
  const any = await echoServer('::', '@PORT2@');
  print(await ask('::1', '@PORT2@'));
  print(await ask('127.0.0.1', '@PORT2@'));        // an IPv4 client of ::
  any.close();
  const v4 = await echoServer('localhost', '@PORT3@');
  print(await ask('127.0.0.1', '@PORT3@'));
  v4.close();
  await new Socket().bind('::ffff:zz', '0').catch((e) => print('bad address:', e.message || e));
}
main().catch((e) => print('failed', e));
