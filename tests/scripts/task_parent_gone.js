// A child whose parent ends: what it was waiting for is rejected, later
// calls of the parent's proxies fail, and the child ends by itself.
const child = new Task();
child.setImports({never: () => new Promise(() => {})});
child.activate();
child.execute('child.js').then(() => {
  print('parent ends');
  exit(0);
});
