exports.fromA = 'a, first part';
exports.seenByA = require('b').seenFromB;
exports.fromA2 = 'a, second part';
