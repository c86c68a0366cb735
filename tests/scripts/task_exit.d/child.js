exports = {
  never: () => new Promise(() => {}),
  echo: (value) => value,
  quit: (status) => exit(status),
};
