// Reading and writing byte strings, the UTF-8 rule, listing, making,
// renaming and unlinking, and how each reports failure.
function codes(text) {
  return text === undefined ? 'undefined' : Array.from(text, c => c.charCodeAt(0));
}
function attempt(f) {
  try {
    print(f());
  } catch (e) {
    print('threw', e.message);
  }
}
const {readFile, writeFile, readDirectory, makeDirectory, renameFile, unlinkFile} = File;
function listing(path) { return readDirectory(path).sort(); }

// Bytes one for one; characters above 255 turn the whole string into UTF-8.
print(writeFile('bytes', '\x00\xff\x80'), codes(readFile('bytes')));
writeFile('latin', '\u00e9');
print(codes(readFile('latin')));
writeFile('mixed', '\u00e9\u20ac');
print(codes(readFile('mixed')));
writeFile('astral', 'a\ud83d\ude00');
print(codes(readFile('astral')));
let every = '';
for (let i = 0; i < 256; i++) every += String.fromCharCode(i);
writeFile('every', every);
writeFile('copy', readFile('every'));
print(readFile('copy') === every);

// Empty files, missing files, a missing data argument, truncation.
writeFile('empty', '');
print(readFile('empty'), readFile('missing'));
print(writeFile('one argument'), readFile('one argument'));
writeFile('shrinks', 'long content');
writeFile('shrinks', 'ab');
print(readFile('shrinks'));

// The size limit: 4 MiB less one byte is read, 4 MiB is not.
writeFile('under', 'x'.repeat(4194303));
writeFile('limit', 'x'.repeat(4194304));
print(readFile('under').length, readFile('limit'));

// Writes that cannot happen.
print(writeFile('nowhere/file', 'x'), readDirectory('nowhere'));
print(writeFile('.', 'x'));

// Only regular files are read.
print(readFile('.'), readFile('/dev/null'));

// Listings.
makeDirectory('dir');
writeFile('dir/a', '1');
writeFile('dir/b', '2');
print(listing('dir'), listing('missing'), listing('dir/a'));
writeFile('\u00e9t\u00e9', 'utf-8 name');
print(listing('.').includes('\u00e9t\u00e9'), readFile('\u00e9t\u00e9'));

// Directories.
print(makeDirectory('dir'), makeDirectory('made'), listing('made'));
print(makeDirectory('no/such'), makeDirectory());
print(listing('.').includes('undefined'));

// Renames, also over an existing file.
print(renameFile('dir/a', 'dir/c'), listing('dir'), readFile('dir/c'));
print(renameFile('dir/c', 'dir/b'), listing('dir'), readFile('dir/b'));
print(renameFile('dir/missing', 'dir/d'), listing('dir'));

// Unlinks.
print(unlinkFile('dir/b'), unlinkFile('dir/b'), listing('dir'));

// A path with a NUL names no file and touches nothing.
writeFile('nul', 'kept');
print(readFile('nul\0tail'), writeFile('nul\0tail', 'lost'), readFile('nul'));
print(unlinkFile('nul\0tail'), renameFile('nul', 'other\0'), makeDirectory('nul\0'),
      readDirectory('.\0'), readFile('nul'));

// A conversion that throws reaches the script before anything happens.
const bad = {toString() { throw new Error('no string'); }};
attempt(() => writeFile('untouched', bad));
attempt(() => writeFile(bad, 'x'));
attempt(() => readFile(bad));
attempt(() => readDirectory(bad));
attempt(() => makeDirectory(bad));
attempt(() => renameFile('nul', bad));
attempt(() => unlinkFile(bad));
print(readFile('untouched'), readFile('nul'));

// The functions ignore their receiver.
print(File.readFile.call(null, 'nul'), readFile.call({}, 'nul'));
