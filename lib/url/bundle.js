// Bundles index.js and the pinned packages it uses into the one CommonJS
// file isle installs as lib/url.js: node bundle.js OUTPUT.
//
// JSON files (tr46's mapping table) become JSON.parse of a string, which
// the engine reads several times faster than the same data as a literal.
// The packages' licences go at the end of the file.
//
// Four changes, each failing the bundle when its anchor is gone (another
// version of the package): the form-encoded parser (urlencoded.js) is
// isle's native one, the URL Standard's algorithm whole (the library's own
// takes strings over 1 MiB); a basic parse first
// asks isle's native parser of the common case (natives.parseSimpleURL,
// globals/SimpleUrl.h), which takes only inputs the full parser would
// change in nothing but the case of scheme and host and a default port;
// tr46, with its mapping table and its Unicode regular expressions, is
// loaded on the first host that needs it; and domain to ASCII takes the
// shortcut the URL Standard
// itself gives ("If beStrict is false, domain is an ASCII string, and
// strictly splitting domain on U+002E (.) does not produce any item that
// starts with an ASCII case-insensitive match for "xn--", this step is
// equivalent to ASCII lowercasing domain."), so ASCII hosts, nearly all of
// them, skip the UTS 46 processing.
'use strict';

const esbuild = require('esbuild');
const fs = require('fs');
const path = require('path');

const output = process.argv[2];
if (!output) {
  console.error('usage: node bundle.js OUTPUT');
  process.exit(2);
}

const jsonAsParse = {
  name: 'json-as-parse',
  setup(build) {
    build.onLoad({filter: /\.json$/}, async (args) => {
      const text = JSON.stringify(JSON.parse(await fs.promises.readFile(args.path, 'utf8')));
      return {contents: `module.exports = JSON.parse(${JSON.stringify(text)});\n`, loader: 'js'};
    });
  },
};

const patches = [
  {
    file: /whatwg-url[\\/]lib[\\/]url-state-machine\.js$/,
    anchor: 'const tr46 = require("tr46");',
    replacement: [
      'let tr46Module = null;',
      'const tr46 = {',
      '  toASCII: (...args) => (tr46Module ??= require("tr46")).toASCII(...args)',
      '};',
      'function isPlainASCIIDomain(domain) {',
      '  for (let i = 0; i < domain.length; i++) {',
      '    if (domain.charCodeAt(i) > 0x7F) return false;',
      '  }',
      '  return !domain.split(".").some((label) => label.slice(0, 4).toLowerCase() === "xn--");',
      '}',
    ].join('\n'),
  },
  {
    file: /whatwg-url[\\/]lib[\\/]url-state-machine\.js$/,
    anchor: [
      'module.exports.basicURLParse = function (input, options) {',
      '  if (options === undefined) {',
      '    options = {};',
      '  }',
      '',
    ].join('\n'),
    replacement: [
      'module.exports.basicURLParse = function (input, options) {',
      '  if (options === undefined) {',
      '    options = {};',
      '  }',
      '  if (options.url === undefined && options.stateOverride === undefined) {',
      '    const simple = natives.parseSimpleURL(input);',
      '    if (simple !== undefined) {',
      '      return simple;',
      '    }',
      '  }',
      '',
    ].join('\n'),
  },
  {
    file: /whatwg-url[\\/]lib[\\/]url-state-machine\.js$/,
    anchor: '  const result = tr46.toASCII(domain, {',
    replacement: '  const result = !beStrict && isPlainASCIIDomain(domain) ? domain.toLowerCase() : tr46.toASCII(domain, {',
  },
];

patches.push({
  file: /whatwg-url[\\/]lib[\\/]urlencoded\.js$/,
  anchor: [
    'function parseUrlencodedString(input) {',
    '  return parseUrlencoded(utf8Encode(input));',
    '}',
  ].join('\n'),
  replacement: [
    'function parseUrlencodedString(input) {',
    '  return natives.parseUrlencoded(input) ?? parseUrlencoded(utf8Encode(input));',
    '}',
  ].join('\n'),
});

const patched = {
  name: 'patches',
  setup(build) {
    build.onLoad({filter: /(url-state-machine|urlencoded)\.js$/}, async (args) => {
      let text = await fs.promises.readFile(args.path, 'utf8');
      for (const patch of patches.filter((p) => p.file.test(args.path))) {
        if (text.split(patch.anchor).length !== 2) {
          throw new Error(`${args.path}: the text to change is not there once: ${patch.anchor}`);
        }
        text = text.replace(patch.anchor, patch.replacement);
      }
      return {contents: text, loader: 'js'};
    });
  },
};

const packages = ['whatwg-url', 'tr46', 'webidl-conversions', 'punycode'];
const notices = packages.map((name) => {
  const folder = path.join(__dirname, 'node_modules', name);
  const version = JSON.parse(fs.readFileSync(path.join(folder, 'package.json'), 'utf8')).version;
  const licence = fs.readdirSync(folder).find((file) => /^licen[cs]e/i.test(file));
  const text = licence ? fs.readFileSync(path.join(folder, licence), 'utf8') : '';
  return `${name} ${version}\n\n${text.replace(/\*\//g, '* /').trim()}`;
});

esbuild.build({
  entryPoints: [path.join(__dirname, 'index.js')],
  outfile: output,
  bundle: true,
  format: 'cjs',
  platform: 'neutral',
  mainFields: ['main'],
  charset: 'ascii',
  // Classes keep their own names (URL, not the URL2 the bundle's scope
  // would give it), as constructor.name, stacks and the console show them.
  keepNames: true,
  legalComments: 'none',
  logLevel: 'warning',
  plugins: [jsonAsParse, patched],
  banner: {js: `// isle's URL library: ${packages.join(', ')}, bundled; their licences are at the end.`},
  footer: {js: `/*\n${notices.join('\n\n---\n\n')}\n*/`},
}).catch(() => process.exit(1));
