exports = {
  heap: () => { const kept = []; for (;;) kept.push({list: new Array(64).fill(kept.length)}); },
  buffers: () => { const kept = []; for (;;) kept.push(new Uint8Array(8 << 20).fill(1)); },
  hugeBuffer: () => new ArrayBuffer(4 * 1024 * 1024 * 1024).byteLength,
  wasm: () => {
    // Wasm memory is neither heap nor array buffer allocator memory.
    const memory = new WebAssembly.Memory({initial: 1, maximum: 16384});
    for (;;) {
      memory.grow(160);
      new Uint8Array(memory.buffer).fill(1);
    }
  },
  loop: () => { for (;;) {} },
  busy: (ms) => { const end = Date.now() + ms; while (Date.now() < end) {} return 'done'; },
  sameObject: (n) => { const one = {}; return new Array(n).fill(one); },
  sameFunction: (n) => { const f = () => 1; return new Array(n).fill(f); },
  objects: (n) => Array.from({length: n}, (_, i) => ({id: i, name: 'x'})),
  numbers: (n) => Array.from({length: n}, (_, i) => i + 0.5),
  string: (n) => 'a'.repeat(n),
  // A few large indices each: small here, a store sized by the largest
  // index for each object in the engine that decodes them.
  elements: (n) => Array.from({length: n}, () => ({0: 0, 1023: 0, 2046: 0, 3100: 0})),
};
