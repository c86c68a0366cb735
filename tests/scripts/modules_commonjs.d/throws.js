globalThis.throwCount = (globalThis.throwCount || 0) + 1;
exports.before = 1;
throw new TypeError('module failed');
