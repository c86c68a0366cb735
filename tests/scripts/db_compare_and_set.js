// compareAndSet: writes only over the expected value, undefined standing for
// "not stored" on either side; a mismatch writes nothing.
File.makeDirectory('db');
const db = new Database('db');
const cas = db.compareAndSet;
print(cas('k', 'x', 'v'), db.get('k'));            // not stored, "x" expected
print(cas('k', undefined, 'v1'), db.get('k'));     // created
print(cas('k', undefined, 'v2'), db.get('k'));     // exists now
print(cas('k', 'v0', 'v2'), db.get('k'));          // wrong value
print(cas('k', 'v1', 'v2'), db.get('k'));          // swapped
print(cas('k', 'v2', undefined), db.get('k'), db.getAll());   // removed
print(cas('gone', undefined, undefined), db.getAll());        // absent stays absent
// Values compare as stored text, byte for byte.
db.set('n', 42);
print(cas('n', 42, 43), db.get('n'), cas('n', '43 ', 44), cas('\u00e9', undefined, '\u20ac'), db.get('\u00e9'));
print(cas('n', '4', '5'), cas('n', '430', '5'), db.get('n'));
// A conversion that throws leaves the store as it was.
try {
  cas('n', '43', {toString() { throw new Error('no text'); }});
} catch (e) {
  print('threw', e.message, db.get('n'));
}
try {
  cas('', undefined, 'v');
} catch (e) {
  print(e.message);
}
// The second store on the same directory sees the swap at once.
print(new Database('db').get('n'));
