exports.name = 'lib index';
exports.fromUtil = require('./util').name;
