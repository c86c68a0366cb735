// args: --expose-gc
// Bulk data echoed through one connection: every byte comes back in order
// though the server's strings are dropped (and collected) while their
// writes may still be queued, received strings kept for later still hold
// their bytes, and the memory of those dropped is reused.

let block = '';
for (let i = 0; i < 65536; i++) block += String.fromCharCode((i * 7 + (i >> 8)) & 255);
const doubled = block + block;
const total = 128 * 1024 * 1024;
const window = 1024 * 1024;

async function main() {
  const server = new Socket();
  await server.bind('127.0.0.1', @PORT@);
  const saved = [];
  server.listen(4, () => server.accept().then((peer) => {
    let seen = 0;
    peer.read((data) => {
      if (data === undefined) return;
      // A few chunks are kept, to be written again after many collections.
      if (seen++ % 500 === 0) saved.push(data);
      peer.write(data);
    });
  }));

  const client = new Socket();
  await client.connect('127.0.0.1', @PORT@);
  let sent = 0;
  let received = 0;
  let ordered = true;
  let chunks = 0;
  let finish;
  const done = new Promise((resolve) => { finish = resolve; });
  function pump() {
    while (sent < total && sent - received < window) {
      client.write(block);
      sent += block.length;
    }
  }
  let onData = (data) => {
    const offset = received % block.length;
    for (let at = 0; at < data.length; at += block.length) {
      const piece = data.slice(at, at + block.length);
      if (piece !== doubled.substr((offset + at) % block.length, piece.length)) {
        ordered = false;
      }
    }
    received += data.length;
    if (++chunks % 64 === 0) gc();
    if (received >= total) finish(); else pump();
  };
  client.read((data) => { if (data !== undefined) onData(data); });
  pump();
  await done;
  print('echoed in order', received === total, ordered);
  // The string written over and over still reads the same.
  let again = '';
  for (let i = 0; i < 65536; i++) again += String.fromCharCode((i * 7 + (i >> 8)) & 255);
  print('written string unchanged', block === again, block.length);

  // The kept strings come back unchanged when written again.
  gc();
  again = '';
  const expected = saved.join('');
  onData = (data) => { again += data; };
  const wrote = await Promise.all(saved.map((data) => client.write(data)));
  print('writes resolve with', [...new Set(wrote)]);
  while (again.length < expected.length) await new Promise((resolve) => setTimeout(resolve, 1));
  print('kept strings intact', saved.length > 1, again === expected);

  // 128 MiB went through in 64 KiB strings; kept alive, they would stay.
  print('bounded memory', statistics.maxrss < 640 * 1024);
  await client.close();
  await server.close();
}
main().catch((e) => print('failed', e));
