exports = {f: (x) => x * 10};
