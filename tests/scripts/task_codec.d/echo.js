exports = {
  echo: (value) => value,
  kinds: (...values) => values.map((v) => [Object.is(v, -0), v === 4294967295, Number.isNaN(v)]),
};
