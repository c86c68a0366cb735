// A server and a client in one script: the client's bytes come back as sent.

// Collects a socket's data; take(n) waits for n characters (or the end).
function collector(socket) {
  let buffer = '';
  let ended = false;
  let wake = null;
  const reading = socket.read((data) => {
    if (data === undefined) ended = true; else buffer += data;
    if (wake) wake();
  });
  return {
    reading,
    get ended() { return ended; },
    take(n) {
      return new Promise((resolve) => {
        wake = () => {
          if (buffer.length < n && !ended) return;
          wake = null;
          const out = buffer.slice(0, n);
          buffer = buffer.slice(n);
          resolve(out);
        };
        wake();
      });
    },
  };
}

function codes(text) {
  const out = [];
  for (let i = 0; i < text.length; ++i) out.push(text.charCodeAt(i));
  return out;
}

async function main() {
  const server = new Socket();
  print('bind', await server.bind('127.0.0.1', @PORT@));
  let onAccepted;
  const accepting = new Promise((resolve) => { onAccepted = resolve; });
  print('listen', server.listen(8, () => {
    server.accept().then((socket) => {
      // Echo: every chunk goes straight back.
      socket.read((data) => { if (data !== undefined) socket.write(data); });
      onAccepted(socket);
    });
  }));

  const client = Socket();  // without new, the same
  print('before connect', client.isConnected, client.peerName);
  print('connect', await client.connect('127.0.0.1', String(@PORT@)));
  print('after connect', client.isConnected, client.peerName);
  const accepted = await accepting;
  print('accepted', accepted.isConnected, accepted.peerName);
  const input = collector(client);
  print('read', await input.reading);

  let all = '';
  for (let i = 0; i < 256; ++i) all += String.fromCharCode(i);
  print('write all bytes', await client.write(all));
  const echoed = await input.take(256);
  print('all bytes unchanged', echoed === all, echoed.length);

  // Characters above 255 make the whole string go out as UTF-8.
  const cases = [
    ['\xff', 1],
    ['\u0100', 2],
    ['\xe9\u20ac', 5],
    ['abc', 3],
    ['', 0],
  ];
  for (const [text, bytes] of cases) {
    const result = await client.write(text);
    print('write', JSON.stringify(text), result, codes(await input.take(bytes)));
  }

  // A large write arrives in many reads and in order.
  let big = '';
  for (let i = 0; i < 1 << 20; ++i) big += String.fromCharCode((i * 7 + (i >> 8)) & 255);
  const write = client.write;  // a method keeps its socket when detached
  print('big write', await write(big));
  const back = await input.take(big.length);
  print('big echo unchanged', back === big, back.length);

  print('close', await client.close());
  print('closed', client.isConnected, client.peerName);
  await new Promise((resolve) => setTimeout(resolve, 0));
  print('server side close', await accepted.close());
  print('server close', await server.close());
  const stats = statistics;
  print('open sockets', stats.openSockets);
}

main().catch((error) => print('failed', String(error)));
