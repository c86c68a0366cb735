// args: --expose-gc
// Methods act on the store they were taken from, also after that store
// object is gone; stores naming one directory share one environment.
File.makeDirectory('one');
File.makeDirectory('two');
let one = Database('one');
const two = Database('two');
one.set('who', 'one');
two.set('who', 'two');

const get = one.get;
const set = one.set;
print(get('who'), two.get.call(one, 'who'), one.get.call(null, 'who'));
one = null;
gc();
gc();
set('after', 'gc');
print(get('after'), get('who'), one);

// Other spellings of the same directory reach the same data.
const plain = Database('two');
const dotted = Database('./two/');
const roundabout = Database('one/../two');
dotted.set('shared', 'yes');
print(plain.get('shared'), roundabout.get('shared'), two.getAll());

// Opening the same store over and over keeps one environment: the count of
// open descriptors does not grow.
function descriptors() { return File.readDirectory('/proc/self/fd').length; }
const before = descriptors();
const stores = [];
for (let i = 0; i < 2000; i++) stores.push(Database('two'));
print(descriptors() - before, stores[1999].get('who'));

// Once every store on a directory is collected its environment closes, and
// a new store opens it afresh.
File.makeDirectory('three');
(() => { Database('three').set('kept', 'on disk'); })();
print(descriptors() > before);
gc();
gc();
print(descriptors() - before);
print(Database('three').get('kept'));
