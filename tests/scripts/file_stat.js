// stat: metadata of files and directories, never their contents; undefined
// for what cannot be looked at.
const {stat, writeFile, makeDirectory} = File;
writeFile('f', 'hello');
const s = stat('f');
print(Object.keys(s), s.type, s.size, s.mode.toString(8).length >= 3);
print(Math.abs(s.mtime - Date.now()) < 60000, s.ctime >= s.mtime - 1);
makeDirectory('d');
print(stat('d').type, stat('.').type, stat('/dev/null').type);
print(stat('missing'), stat('f/inside'), stat('f\0x'), stat());
// A rewrite of the same size is seen in the times.
const before = stat('f');
let after = before;
const start = Date.now();
while (after.mtime === before.mtime && Date.now() - start < 3000) {
  writeFile('f', 'jello');
  after = stat('f');
}
print(after.size, after.mtime > before.mtime);
