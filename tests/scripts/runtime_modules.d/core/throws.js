exports.before = 1; throw new Error("module failed");
