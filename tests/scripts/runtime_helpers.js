// The pure helpers every task has: TextEncoder/TextDecoder (UTF-8, fatal,
// streaming, byte-order mark), structuredClone, atob/btoa and crypto. The
// expected values were checked against Node 20, which gives the same
// output for this script apart from the error texts (only names are shown)
// and the labels of other encodings, which only it knows.
const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join(' ');
const codes = (s) => Array.from(s, (c) => c.codePointAt(0).toString(16)).join(' ');
const attempt = (label, call) => {
  try { print(label, call()); } catch (e) { print(label, 'threw', e.name); }
};

// UTF-8 round trips; lone surrogates become U+FFFD.
const encoder = new TextEncoder();
const decoder = new TextDecoder();
for (const text of ['', 'a', '\u00e9', '\u20ac', '\ud83d\ude00', '\ud800', 'x\udc00y', '\udc00\ud800', '\ud83d']) {
  const bytes = encoder.encode(text);
  print(codes(text), '->', hex(bytes), '->', codes(decoder.decode(bytes)));
}
print(encoder.encoding, hex(encoder.encode()), hex(encoder.encode(12)));
for (const size of [0, 1, 2, 4, 5, 6]) {
  const target = new Uint8Array(size);
  const {read, written} = encoder.encodeInto('a\ud83d\ude00\u00e9', target);
  print('encodeInto', size, read, written, hex(target));
}

// Invalid input: each maximal invalid subsequence is one U+FFFD.
const invalid = [
  [0x80], [0xbf, 0x61], [0xc0, 0x80], [0xc2], [0xc2, 0x41], [0xe0, 0x80, 0x80],
  [0xe0, 0xa0], [0xed, 0xa0, 0x80], [0xef, 0xbf, 0xbf], [0xf0, 0x9f, 0x98],
  [0xf0, 0x8f, 0xbf, 0xbf], [0xf4, 0x90, 0x80, 0x80], [0xf5, 0x61], [0xff, 0xfe],
  [0xe2, 0x82, 0x61, 0xe2, 0x82, 0xac],
];
for (const bytes of invalid) {
  print(hex(bytes), '->', codes(decoder.decode(new Uint8Array(bytes))));
  attempt('  fatal', () => codes(new TextDecoder('utf-8', {fatal: true}).decode(new Uint8Array(bytes))));
}

// Streaming: every split of a text gives the text; an incomplete end is
// replaced once the stream ends.
const whole = encoder.encode('a\u00e9\u20ac\ud83d\ude00z');
let splitsOk = true;
for (let i = 0; i <= whole.length; ++i) {
  for (let j = i; j <= whole.length; ++j) {
    const d = new TextDecoder();
    const text = d.decode(whole.subarray(0, i), {stream: true}) +
        d.decode(whole.subarray(i, j), {stream: true}) + d.decode(whole.subarray(j));
    if (text !== 'a\u00e9\u20ac\ud83d\ude00z') splitsOk = false;
  }
}
print('every split', splitsOk);
const streaming = new TextDecoder();
print('incomplete end', codes(streaming.decode(new Uint8Array([0x61, 0xf0, 0x9f]), {stream: true})),
      codes(streaming.decode()), codes(streaming.decode(new Uint8Array([0x62]))));
attempt('fatal incomplete end', () => {
  const d = new TextDecoder('utf8', {fatal: true});
  return codes(d.decode(new Uint8Array([0xe2, 0x82]), {stream: true})) + '|' + codes(d.decode());
});

// The byte-order mark goes once, at the start of each stream, unless kept.
const bom = new Uint8Array([0xef, 0xbb, 0xbf, 0x61, 0xef, 0xbb, 0xbf]);
print('bom', codes(decoder.decode(bom)), codes(decoder.decode(bom)),
      codes(new TextDecoder('utf-8', {ignoreBOM: true}).decode(bom)));
const bomStream = new TextDecoder();
print('bom streamed', codes(bomStream.decode(bom.subarray(0, 2), {stream: true}) +
      bomStream.decode(bom.subarray(2), {stream: true}) + bomStream.decode()));

// Inputs and options.
const buffer = new Uint8Array([0x61, 0x62, 0x63, 0x64]).buffer;
print(decoder.decode(buffer), decoder.decode(new DataView(buffer, 1, 2)),
      decoder.decode(new Uint16Array(buffer, 2, 1)), JSON.stringify(decoder.decode()));
for (const label of ['UTF-8', ' utf8\n', 'unicode-1-1-utf-8', 'latin1', 'utf-16le', '']) {
  attempt('label ' + JSON.stringify(label), () => new TextDecoder(label).encoding);
}
const flags = new TextDecoder(undefined, {fatal: 1, ignoreBOM: 'yes'});
print(flags.encoding, flags.fatal, flags.ignoreBOM);
attempt('decode a string', () => decoder.decode('abc'));
attempt('decode on another object', () => TextDecoder.prototype.decode.call({}, buffer));
attempt('TextEncoder without new', () => TextEncoder());
attempt('encodeInto an array', () => encoder.encodeInto('a', []));

// structuredClone: the engine's serializer, cycles included.
const map = new Map([['self', null], [1, {deep: [1, 2]}]]);
map.set('self', map);
const copy = structuredClone(map);
print('map', copy instanceof Map, copy !== map, copy.get('self') === copy, copy.get(1).deep[1]);
const graph = {date: new Date(0), re: /a+b/gi, set: new Set([1, 'x']), bytes: new Uint8Array([1, 2]),
               big: 10n ** 20n, error: new RangeError('out'), nested: {n: -0}, list: [undefined, , 3]};
graph.nested.back = graph;
const g = structuredClone(graph);
print('graph', g.date.getTime(), String(g.re), Array.from(g.set).join(), hex(g.bytes), String(g.big),
      g.error instanceof RangeError, g.error.message, Object.is(g.nested.n, -0),
      g.nested.back === g, 1 in g.list, g.list.length);
for (const bad of [() => 1, Symbol('s'), {f() {}}, new WeakMap()]) {
  attempt('clone ' + typeof bad, () => structuredClone(bad));
}
attempt('clone nothing', () => structuredClone());
print(structuredClone(undefined), structuredClone(null), structuredClone('s'));

// base64.
let all = '';
for (let i = 0; i < 256; ++i) all += String.fromCharCode(i);
const encoded = btoa(all);
print('all bytes', encoded.length, encoded.slice(0, 24), encoded.slice(-24), atob(encoded) === all);
for (const text of ['', 'f', 'fo', 'foo', 'foob']) print('btoa', JSON.stringify(text), btoa(text));
for (const text of ['Zm9vYg==', 'Zm9vYg', ' Zm9v\tYg =\n=', 'Zm9vY', 'Zm9vYg=', 'Zm9vYg===', 'Zm9v!g==', '====', 'Zh==']) {
  attempt('atob ' + JSON.stringify(text), () => JSON.stringify(atob(text)));
}
attempt('btoa beyond Latin-1', () => btoa('\u0100'));
attempt('btoa without argument', () => btoa());
print(btoa(null), atob(undefined === 1 ? '' : 'bnVsbA=='));

// crypto: every length up to the limit fills exactly that many bytes.
const pool = new Uint8Array(65537);
let lengthsOk = true;
for (let n = 0; n <= 65536; ++n) {
  pool[n] = 7;
  if (crypto.getRandomValues(pool.subarray(0, n)).length !== n || pool[n] !== 7) lengthsOk = false;
}
print('every length', lengthsOk, pool.subarray(0, 65536).some((b) => b !== 0));
const ints = new Int32Array(4);
print('same array', crypto.getRandomValues(ints) === ints);
for (const [label, make] of [['65537 bytes', () => new Uint8Array(65537)],
                             ['16385 int32', () => new Int32Array(16385)],
                             ['float64', () => new Float64Array(1)],
                             ['DataView', () => new DataView(new ArrayBuffer(1))],
                             ['plain array', () => [1, 2]],
                             ['BigInt64', () => new BigInt64Array(2)]]) {
  attempt('getRandomValues ' + label, () => crypto.getRandomValues(make()).length);
}
const uuids = new Set();
let formatOk = true;
for (let i = 0; i < 1000; ++i) {
  const id = crypto.randomUUID();
  if (!/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/.test(id)) formatOk = false;
  uuids.add(id);
}
print('uuid', formatOk, uuids.size);
