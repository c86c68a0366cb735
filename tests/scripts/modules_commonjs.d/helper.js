var sharedByHelper = 'a global';
exports.kind = typeof module;
