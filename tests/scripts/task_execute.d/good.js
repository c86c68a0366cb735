exports = {value: 42, nested: {fn() {}}};
