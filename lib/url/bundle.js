// Bundles index.js and the pinned packages it uses into the one CommonJS
// file isle installs as lib/url.js: node bundle.js OUTPUT.
//
// JSON files (tr46's mapping table) become JSON.parse of a string, which
// the engine reads several times faster than the same data as a literal.
// The packages' licences go at the end of the file.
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
  legalComments: 'none',
  logLevel: 'warning',
  plugins: [jsonAsParse],
  banner: {js: `// isle's URL library: ${packages.join(', ')}, bundled; their licences are at the end.`},
  footer: {js: `/*\n${notices.join('\n\n---\n\n')}\n*/`},
}).catch(() => process.exit(1));
