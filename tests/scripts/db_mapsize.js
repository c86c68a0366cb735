// A store holds more than LMDB's default map of 1 MiB.
File.makeDirectory('db');
const db = Database('db');
const value = 'v'.repeat(20000);
for (let i = 0; i < 150; i++) db.set('key' + i, value + i);
print(db.getAll().length, db.get('key149') === value + 149);
