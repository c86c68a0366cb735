// args: --quiet
// Sources are UTF-8: the main script, neighbours, Node.js-style and ES
// modules, JSON and files a child executes. A leading byte-order mark is
// dropped; invalid sequences read as TextDecoder reads them (U+FFFD each).
// File.readFile still gives byte strings.
print('main', 'é', '日本'.length, '😀'.length, 'café €'.charCodeAt(5));
print('neighbour', require('neighbour').text);
print('node-style', require('./node-style'));
print('json', require('./data.json').text);
print('byte-order marks', require('./bom-node'), require('bomneighbour').text,
      require('./bom.json').json);
const invalid = require('./invalid');
const bytes = File.readFile('invalid.js', {bytes: true});
const decoded = new TextDecoder().decode(bytes);
print('invalid', invalid.length, invalid === decoded.slice(decoded.indexOf('"') + 1, decoded.lastIndexOf('"')),
      [...invalid].map((c) => c.codePointAt(0).toString(16)).join(' '));
print('readFile bytes', File.readFile('neighbour.js').length, utf8Length(File.readFile('neighbour.js')));
(async () => {
  print('import', (await import('./module.mjs')).default, (await import('./bom.mjs')).default);
  const child = new Task();
  child.activate();
  await child.execute('child.js');
  child.kill();
})();
