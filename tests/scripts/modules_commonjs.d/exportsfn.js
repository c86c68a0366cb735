module.exports = function answer() { return 'called'; };
module.exports.extra = 1;
