exports.named = 'named from CommonJS';
exports.default = 'a key named default';
