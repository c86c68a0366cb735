exports = {
  f: (x) => x * 10,
  g: (x) => x + 1,
  // Takes the parent's function, calls it once and lets go of it.
  take: async (callback) => {
    const first = await callback(1);
    return [release(callback), release(callback), first];
  },
  held: () => statistics.imports,
};
