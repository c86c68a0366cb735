// Reading, writing, removing and listing, the stored text of non-string
// values, and every error text a script can meet.
function attempt(f) {
  try {
    f();
    print('no error');
  } catch (e) {
    print(e.message);
  }
}

File.makeDirectory('db');
const db = new Database('db');
print(db.getAll());
db.set('k', 'v');
print(db.get('k'));
db.remove('k');
print(db.get('k'));
attempt(() => db.remove('never stored'));

// Values are stored as their string conversion.
db.set('n', 42);
print(db.get('n'), typeof db.get('n'));
db.set('o', {a: 1});
print(db.get('o'));
db.set('o', {toString() { return 'custom'; }});
print(db.get('o'));
db.set();
print(db.get('undefined'), db.get());
db.set('empty', '');
print(db.get('empty'));
db.set('n', 'replaced');
print(db.get('n'));

// Keys in LMDB's order: bytewise, a prefix first.
for (const key of db.getAll()) db.remove(key);
db.set('b', 1);
db.set('a', 2);
db.set('ab', 3);
print(db.getAll());

// Text beyond ASCII comes back unchanged; a NUL is part of the key.
// (Script files are read as byte strings, hence the escapes.)
db.set('cl\u00e9 \u20ac\ud83d\ude00', 'valeur \u00fc \u65e5\u672c');
print(db.get('cl\u00e9 \u20ac\ud83d\ude00'));
db.set('a\0b', 'with nul');
print(db.get('a\0b'), db.get('a'));
db.set('big', 'y'.repeat(1 << 20));
print(db.get('big').length);

// LMDB's key size limits.
attempt(() => db.set('', 'x'));
attempt(() => db.set('x'.repeat(512), 'x'));
attempt(() => db.remove(''));
db.set('x'.repeat(511), 'longest key');
print(db.get('x'.repeat(511)), db.get(''), db.get('x'.repeat(512)));

// A conversion that throws reaches the script and stores nothing.
attempt(() => db.set('t', {toString() { throw new Error('no value'); }}));
attempt(() => db.get({toString() { throw new Error('no key'); }}));
attempt(() => db.remove({toString() { throw new Error('no key'); }}));
print(db.get('t'));

// A conversion may call into the store: it runs before the transaction.
db.set({toString() { db.set('inner', 'i'); return 'outer'; }},
       {toString() { return db.get('inner') + '!'; }});
print(db.get('outer'));

// Building the key list runs no script.
Object.defineProperty(Array.prototype, 0, {
  set(value) { print('setter ran'); db.set('from setter', 'x'); },
  configurable: true,
});
print(db.getAll().length);
delete Array.prototype[0];

// Opening failures.
attempt(() => Database('missing'));
attempt(() => new Database('missing/deeper'));
attempt(() => Database());
File.writeFile('plain', 'not a directory');
attempt(() => Database('plain'));
attempt(() => Database('db\0elsewhere'));
attempt(() => Database({toString() { throw new Error('no path'); }}));

// Without new, and a second store on the same directory.
const again = Database('db');
print(again.get('outer'), again.getAll().length === db.getAll().length);
