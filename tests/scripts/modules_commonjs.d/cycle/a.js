exports.early = 'a early';
const b = require('./b');
exports.sawB = b.done;
exports.done = true;
