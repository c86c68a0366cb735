exports.kept = true;
exports = function replaced() {};
