exports.seenFromB = JSON.stringify(require('a'));
