// Links described or followed, listings bounded, open failures named, the
// descriptor limit raised.
const {stat, writeFile, makeDirectory, readDirectory, openFile, closeFile} = File;
writeFile('f', 'hello');
makeDirectory('d');
for (let i = 0; i < 50; i++) writeFile('d/' + i, '');
// The fixture's links: to the file, to the folder, and one that leads
// nowhere.
print(stat('to-f').type, stat('to-f', {links: false}).type, stat('to-f', {links: false}).size);
print(stat('to-d').type, stat('to-d', {links: false}).type);
print(stat('nowhere'), stat('nowhere', {links: false}).type, stat('f', {links: false}).type);
print(stat('f', {links: true}).type, stat('to-f', {}).type, stat('to-f', null).type);
// A limit stops the reading: at most that many entries ("." and ".." count).
print(readDirectory('d').length, readDirectory('d', {limit: 10}).length, readDirectory('d', {limit: 0}).length);
print(readDirectory('d', {limit: 1000}).length, readDirectory('d', {limit: -1}).length, readDirectory('missing', {limit: 5}));
print(new Set(readDirectory('d', {limit: 52})).size);
// Failures: undefined, or the libuv code with {errors: true}.
print(openFile('missing'), openFile('missing', {errors: true}), openFile('d', {errors: true}));
print(openFile('to-f', {errors: true}), openFile('f/x', {errors: true}), openFile('f\0x', {errors: true}));
const file = openFile('f', {errors: true});
print(file.size, closeFile(file.fd));
const limits = File.raiseDescriptorLimit();
print(Object.keys(limits), limits.soft === limits.hard, limits.previous <= limits.soft);
print(File.raiseDescriptorLimit().previous === limits.soft);
