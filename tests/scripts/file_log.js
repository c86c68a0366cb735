// LogFile: appends without waiting, keeps order, drops and counts what does
// not fit in its queue, and reopens its path after the file was moved.
const log = new LogFile('out.log');
print(log.write('one\n'), log.write('two\n'), log.pending);
const small = new LogFile('small.log', 10);
const results = [];
for (let i = 0; i < 6; i++) results.push(small.write('line' + i + '\n'));
print(results, small.dropped, small.write('many\nlines\n', 2), small.dropped);
File.writeFile('old.log', 'kept\n');
const rotated = new LogFile('old.log');
rotated.write('before\n');
for (const bad of [[''], ['a\0b'], ['no-such-dir/x.log'], ['x.log', -1]]) {
  try {
    new LogFile(...bad);
    print('opened', bad);
  } catch (e) {
    print(e.message);
  }
}
// Runs f once every queued byte has been written.
function later(f) {
  return new Promise((resolve) => {
    const poll = () => {
      if (log.pending + small.pending + rotated.pending > 0) return setTimeout(poll, 5);
      resolve(f());
    };
    setTimeout(poll, 5);
  });
}
later(() => {
  print(File.readFile('out.log'), log.pending, log.dropped);
  print(File.readFile('small.log'));
  print(File.renameFile('old.log', 'old.log.1'), rotated.write('moved\n'));
}).then(() => later(() => {
  print(rotated.reopen(), rotated.write('after\n'));
})).then(() => later(() => {
  print(File.readFile('old.log.1'), File.readFile('old.log'));
  const out = new LogFile();
  out.write('to standard output\n');
}));
