// Bytes through files and sockets: Uint8Arrays, ArrayBuffers and views in,
// Uint8Arrays out when asked for, byte strings otherwise.
const all = new Uint8Array(256);
for (let i = 0; i < 256; i++) all[i] = i;
const big = new Uint8Array(3 * 1024 * 1024 + 5);
for (let i = 0; i < big.length; i++) big[i] = (i * 7) & 255;
const equal = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);
const asCodes = (s) => Uint8Array.from(s, (c) => c.charCodeAt(0));

// Files.
print('write Uint8Array', File.writeFile('all.bin', all));
const back = File.readFile('all.bin', {bytes: true});
print('read as bytes', back instanceof Uint8Array, equal(back, all));
const text = File.readFile('all.bin');
print('read as a byte string', typeof text, text.length, equal(asCodes(text), all));
File.writeFile('window.bin', new DataView(all.buffer, 250, 6));
print('a view writes its window', Array.from(File.readFile('window.bin', {bytes: true})).join(','));
File.writeFile('buffer.bin', all.buffer.slice(0, 3));
print('an ArrayBuffer', Array.from(File.readFile('buffer.bin', {bytes: true})).join(','));
File.writeFile('empty.bin', new Uint8Array(0));
const empty = File.readFile('empty.bin', {bytes: true});
print('empty', empty instanceof Uint8Array, empty.length, JSON.stringify(File.readFile('empty.bin')));
File.writeFile('big.bin', big);
print('large', equal(File.readFile('big.bin', {bytes: true}), big));
print('options that are not objects read a string', typeof File.readFile('all.bin', true));
print('missing file', File.readFile('nothing.bin', {bytes: true}));

// Pieces at positions, through a descriptor.
const opened = File.openFile('big.bin');
print('openFile', Object.keys(opened).join(), opened.size, typeof opened.modified, opened.modified > 1.6e12);
const piece = File.readAt(opened.fd, 1000, 10, {bytes: true});
print('readAt', equal(piece, big.subarray(1000, 1010)));
const tail = File.readAt(opened.fd, big.length - 3, 100);
print('readAt past the end gives what is there', tail.length, equal(asCodes(tail), big.subarray(big.length - 3)));
print('readAt after the end', File.readAt(opened.fd, big.length + 10, 5).length);
print('readAt large piece', equal(asCodes(File.readAt(opened.fd, 0, big.length)), big));
print('bad positions', File.readAt(opened.fd, -1, 5), File.readAt(opened.fd, 0, -5), File.readAt(opened.fd, NaN, 5));
print('closeFile', File.closeFile(opened.fd), File.closeFile(opened.fd));
print('readAt on a closed descriptor', File.readAt(opened.fd, 0, 5));
// Descriptors openFile did not give (standard streams, the loop's, the
// store's) are refused, and stay open: the prints after this still arrive.
const foreign = [];
for (let fd = 0; fd < 256; fd++) {
  if (File.readAt(fd, 0, 1) !== undefined || File.closeFile(fd) !== -1) foreign.push(fd);
}
print('other descriptors refused', foreign.length);
File.makeDirectory('dir');
print('directories and missing files do not open', File.openFile('dir'), File.openFile('none'));
print('realPath', File.realPath('dir/../all.bin') === File.realPath('.') + '/all.bin', File.realPath('none/x'),
  File.realPath('a\0b'));

// Sockets: the server reads Uint8Arrays and sends them back as they came;
// the client writes bytes and reads byte strings.
async function main() {
  const server = new Socket();
  await server.bind('127.0.0.1', @PORT@);
  let kinds = new Set();
  server.listen(8, () => {
    server.accept().then((socket) => {
      socket.read((data) => {
        if (data === undefined) return socket.close();
        kinds.add(Object.prototype.toString.call(data));
        socket.write(data);
      }, {bytes: true});
    });
  });
  const client = new Socket();
  await client.connect('127.0.0.1', @PORT@);
  let received = '';
  let wake = null;
  client.read((data) => {
    if (data !== undefined) received += data;
    if (wake) wake();
  });
  const until = (n) => new Promise((resolve) => {
    wake = () => { if (received.length >= n) { wake = null; resolve(); } };
    wake();
  });
  print('socket write Uint8Array', await client.write(all));
  await client.write(new Uint16Array(all.buffer, 2, 2));
  await client.write(new ArrayBuffer(0));
  await until(260);
  print('echoed', equal(asCodes(received.slice(0, 256)), all), Array.from(asCodes(received.slice(256))).join(','));
  received = '';
  await client.write(big);
  await until(big.length);
  print('large echoed', received.length, equal(asCodes(received), big));
  print('the server saw', Array.from(kinds).join());
  print('other values are refused', await client.write(12).then(() => 'written', (e) => e));
  client.close();
  server.close();
}
main();
