// startTls and stopTls misuse, and a handshake that never completes: with
// the default context, against a plain peer that sends nothing back.
async function connectedPair() {
  const listener = new Socket();
  await listener.bind('127.0.0.1', @PORT@);
  let accepted;
  const server = new Promise(resolve => accepted = resolve);
  listener.listen(1, async () => accepted(await listener.accept()));
  const client = new Socket();
  await client.connect('127.0.0.1', @PORT@);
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

  const [server, client] = await connectedPair();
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
}
main().catch(e => print('failed', e));
