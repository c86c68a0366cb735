// The Task object, trust, imports as globals and re-activation of a child.
print('parent of the main task', typeof parent);
const child = Task();  // a plain call makes a task too
print(Object.getOwnPropertyNames(child));
child.trusted = true;
print('trusted reads', child.trusted);
child.setImports({a: 1, b: 'two'});
child.activate('ignored');
child.onExit = (status, signal) => {
  print('first child ended', status, signal);
  // Never trusted: none of the services.
  const other = new Task();
  other.activate();
  // Once activated untrusted it stays so: its walls cannot come down.
  try {
    other.trusted = true;
  } catch (e) {
    print('upgrade', e.message);
  }
  other.onExit = (status, signal) => print('second child ended', status, signal);
  other.execute('globals.js').then(() => other.kill());
};
child.execute('globals.js')
  .then(() => {
    // New imports are read at once under the old names; a new name needs
    // a new activation, which also drops the script's own globals.
    child.setImports({a: 'changed', c: 3});
    return child.execute('again.js');
  })
  .then(() => {
    // Trust, once activated, is not withdrawn: the child stays trusted.
    try {
      child.trusted = false;
    } catch (e) {
      print('downgrade', e.message);
    }
    child.trusted = true;
    child.activate();
    return child.execute('globals.js');
  })
  .then(() => child.kill());
