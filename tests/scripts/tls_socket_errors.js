// startTls and stopTls misuse, and a handshake that never completes: with
// the default context, against a plain peer that sends nothing back.
async function connectedPair(port) {
  const listener = new Socket();
  await listener.bind('127.0.0.1', port);
  let accepted;
  const server = new Promise(resolve => accepted = resolve);
  listener.listen(1, async () => accepted(await listener.accept()));
  const client = new Socket();
  await client.connect('127.0.0.1', port);
  const result = [await server, client];
  await listener.close();
  return result;
}

function attempt(label, call) {
  try {
    const result = call();
    print(label, 'returned', typeof result);
    return result;
  } catch (e) {
    print(label, 'threw', e instanceof Error, e.message);
  }
}

async function main() {
  const fresh = new Socket();
  attempt('stopTls on a plain socket', () => fresh.stopTls());
  attempt('startTls on a fresh socket', () => fresh.startTls());
  print('fresh certificate', fresh.peerCertificate);
  await fresh.close();

  const [server, client] = await connectedPair(@PORT@);
  server.read(data => {});  // the client's hellos
  client.read(data => print('client read', data));
  attempt('explicit undefined', () => client.startTls(undefined));
  attempt('plain object', () => client.startTls({}));
  attempt('a socket', () => client.startTls(server));
  attempt('a method of a context', () => client.startTls(new TlsContext().setCertificate));

  // A pending engine error is handed to the next socket that reports.
  const broken = new TlsContext();
  broken.setCertificate('no certificate here');
  client.onError(e => print('error callback', e instanceof Error, e.message));
  const handshake = attempt('null', () => client.startTls(null));
  handshake.then(() => print('handshake resolved'),
                 reason => print('handshake rejected', reason));
  attempt('twice', () => client.startTls());
  print('certificate while handshaking', client.peerCertificate);
  await client.write('early').then(n => print('early write resolved', n),
                                   reason => print('early write rejected', reason));
  attempt('stopTls', () => client.stopTls());
  attempt('stopTls again', () => client.stopTls());
  await handshake.catch(() => {});

  // Closing the connection settles a handshake that is still running.
  const second = attempt('startTls again', () => client.startTls());
  await client.close();
  await second.catch(reason => print('second handshake rejected', reason));
  await server.close();

  // Without an error callback, a pending error is thrown at the script that
  // writes, and nothing is written.
  const [server2, client2] = await connectedPair(@PORT2@);
  server2.read(data => {});
  client2.read(data => {});
  const third = client2.startTls();
  new TlsContext().setPrivateKey('no key here');
  attempt('write with an error pending', () => client2.write('x'));
  await client2.close();
  await third.catch(reason => print('third handshake rejected', reason));
  await server2.close();
}
main().catch(e => print('failed', e));
