// A plain call of a proxy sends no receiver: the caller's global object
// (with Task, exit and the rest) never reaches the other task.
function whoAmI() {
  'use strict';
  return this === undefined ? 'no receiver' : Object.keys(this);
}
const child = new Task();
child.setImports({whoAmI});
child.activate();
(async () => {
  await child.execute('child.js');
  const remote = await child.getExports();
  const callParent = remote.callParent;
  print('child calls', await callParent());
  const plain = remote.childWhoAmI;
  print('parent calls plainly', await plain());
  // Only whoAmI itself is an export of the parent; nothing of its global.
  print('parent exports', statistics.exports);
  // Any other receiver is sent as it is.
  print('parent calls a method', await remote.childWhoAmI());
  const other = {childWhoAmI: remote.childWhoAmI, tag: 'other'};
  print('another receiver', await other.childWhoAmI());
  child.kill();
})();
