// args: --quiet
// Every way a string leaves the task as UTF-8 writes a lone surrogate as
// U+FFFD (EF BF BD): files, sockets, log files, the console, exception
// reports, TextEncoder. Characters below 256 alone keep the byte-string
// rule (one byte each).
const texts = {
  'lone high': 'a\ud800b',
  'lone low': '\udc00',
  'high at the end': 'x\ud83d',
  'pair': '\ud83d\ude00',
  'reversed pair': '\ude00\ud83d',
  'with a wide character': '\u20ac\ud800',
  'byte string': 'caf\u00e9',
};
const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join(' ');

for (const [name, text] of Object.entries(texts)) {
  File.writeFile('out.bin', text);
  print('file', name, hex(File.readFile('out.bin', {bytes: true})),
        hex(new TextEncoder().encode(text)));
}

const log = new LogFile('log.txt');
log.write('log \ud800\n');
log.flush();
print('log file', hex(File.readFile('log.txt', {bytes: true})));

console.log('console \ud800 line');
try {
  throw new Error('reported \udfff');
} catch (e) {
  print('caught', e.message.length);
}
setTimeout(() => { throw new Error('uncaught \ud800'); }, 1);

(async () => {
  const server = new Socket();
  await server.bind('127.0.0.1', @PORT@);
  const received = [];
  server.listen(4, async () => {
    const peer = await server.accept();
    peer.read((data) => {
      if (data !== undefined) received.push(...data);
    }, {bytes: true});
  });
  const client = new Socket();
  await client.connect('127.0.0.1', @PORT@);
  for (const text of Object.values(texts)) await client.write(text);
  await client.close();
  setTimeout(async () => {
    print('socket', hex(received));
    await server.close();
  }, 100);
})();
