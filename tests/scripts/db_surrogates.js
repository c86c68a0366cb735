// Keys and values holding lone surrogates are stored with U+FFFD in their
// place, so every key a listing returns can be read and removed.
File.makeDirectory('db');
const db = new Database('db');
const keys = ['lead\uD800', '\uDC00trail', 'pair\uD83D\uDE00', 'both\uDC00\uD800'];
for (const key of keys) db.set(key, 'value of ' + key);
const listed = db.getAll();
print(listed.map((key) => Array.from(key, (c) => c.codePointAt(0).toString(16)).join(' ')));
for (const key of listed) print('read back', db.get(key) === 'value of ' + key);
// The original spelling finds the same record.
print('by the original key', db.get('lead\uD800'));
for (const key of listed) db.remove(key);
print('left', db.getAll().length);
