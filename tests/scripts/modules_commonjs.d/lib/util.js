var localOnly = 1;
exports.name = 'util';
exports.file = [__filename === __dirname + '/util.js', __dirname.endsWith('/lib'),
  module.filename === __filename, module.id === __filename];
exports.self = this === module.exports && exports === module.exports;
exports.loadedWhileRunning = module.loaded;
exports.resolved = require.resolve('./data') === __dirname + '/data.json';
exports.nearer = require('plain').name;
