// Values a child's import proxies return belong to the child's current
// context: errors are instances of its Error types, promises of its Promise.
const child = new Task();
child.setImports({f(x) { return 42; }});
child.activate();
child.execute('child.js')
    .then(() => child.getExports())
    .then(exports => exports.done())
    .then(value => { print('answer', value); child.kill(); });
