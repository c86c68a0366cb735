const services = ['Database', 'Socket', 'Task', 'TlsContext', 'File'];
print('own global before', typeof mine);
print('trusted', typeof Task === 'function',
      'untrusted', services.every((name) => !(name in globalThis)));
print('imports', typeof a, typeof b, typeof c, imports);
print('parent', typeof parent, Object.getOwnPropertyNames(parent));
var mine = 'set by globals.js';
