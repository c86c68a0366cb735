// Large files read and copied many times over: every result has its bytes,
// results still held stay intact, and the memory of those dropped is reused
// rather than piling up.
const {readFile, writeFile} = File;
const size = 4194303;
let block = '';
for (let i = 0; i < 65536; i++) block += String.fromCharCode((i * 7 + (i >> 8)) & 255);
const original = block.repeat(64).slice(0, size);
writeFile('source', original);

// Reads alone, in one turn of the loop.
let read = 0;
for (let i = 0; i < 300; i++) {
  if (readFile('source').length === size) read++;
}
print('reads', read);

// A few results kept across all the collections the loop causes.
const kept = [];
let intact = true;
for (let i = 0; i < 300; i++) {
  const data = readFile(i < 2 || i % 2 ? 'source' : 'copy' + (i - 1) % 4);
  if (data.length !== size || data.charCodeAt(i * 13) !== original.charCodeAt(i * 13)) {
    intact = false;
  }
  writeFile('copy' + i % 4, data);
  if (i % 100 === 0) kept.push(data);
}
print('copies intact', intact, readFile('copy3') === original);
print('kept intact', kept.length, kept.every((data) => data === original));

// Derived strings and small reads still follow the byte rule.
writeFile('part', original.slice(1, 100000));
print('slice', readFile('part') === original.slice(1, 100000));
writeFile('small', original.slice(0, 300));
print('small', readFile('small') === original.slice(0, 300));
writeFile('joined', kept[0].slice(0, 20000) + kept[1].slice(0, 20000));
print('joined', readFile('joined') === original.slice(0, 20000).repeat(2));

// 300 copies of 4 MiB would take 1.2 GB if dropped results were not
// reclaimed as the loop goes on.
print('bounded memory', statistics.maxrss < 640 * 1024);
