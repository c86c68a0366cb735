// The peer's close ends the data (undefined), clears isConnected and closes
// the handle; a later close resolves at once.

const tick = (ms = 0) => new Promise((resolve) => setTimeout(resolve, ms));

// One listening socket; connect() gives [client, accepted peer].
const server = new Socket();
const waiting = [];
async function connectPair() {
  const accepting = new Promise((resolve) => waiting.push(resolve));
  const client = new Socket();
  await client.connect('127.0.0.1', @PORT@);
  return [client, await accepting];
}

function readUntilEnd(name, socket) {
  return new Promise((resolve) => {
    socket.read((data) => {
      print(name, data, socket.isConnected);
      if (data === undefined) resolve();
    });
  });
}

async function main() {
  await server.bind('127.0.0.1', @PORT@);
  server.listen(8, () => server.accept().then((socket) => waiting.shift()(socket)));

  // The peer writes, then closes: the data arrives, then undefined.
  const [client, peer] = await connectPair();
  const ended = readUntilEnd('client data', client);
  await peer.write('bye');
  print('peer close', await peer.close());
  const open = statistics.openSockets;
  await ended;
  await tick();
  print('open sockets dropped by', open - statistics.openSockets);
  print('close after the peer closed', await client.close());
  print('peerName after close', client.peerName);

  // Shutting the sending half: the peer reads the end and closes in turn.
  const [client2, peer2] = await connectPair();
  const peerEnded = readUntilEnd('peer data', peer2);
  const clientEnded = readUntilEnd('client2 data', client2);
  print('shutdown', await client2.shutdown());
  await peerEnded;
  await clientEnded;
  print('shutdown again', await client2.shutdown().catch((e) => e.message));

  // A data callback that is not a function: the call throws, the exception
  // is reported, and the loop goes on.
  const [client3, peer3] = await connectPair();
  print('read with a number', await client3.read(17));
  await peer3.write('x');
  await peer3.close();
  for (let i = 0; i < 10000 && client3.isConnected; ++i) await tick(1);
  print('still running', client3.isConnected);
  print('close', await client3.close());
  await server.close();
  print('open sockets', statistics.openSockets);
}

main().catch((error) => print('failed', String(error)));
