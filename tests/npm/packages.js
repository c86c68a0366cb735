// Popular pure-JavaScript packages through require, run by isle and by
// Node.js (tests/peers/modules_npm.py compares the two outputs).
const _ = require('lodash');
const dayjs = require('dayjs');
const utc = require('dayjs/plugin/utc');
const semver = require('semver');
const ms = require('ms');
const escapeHtml = require('escape-html');
const {marked} = require('marked');
const {nanoid, customAlphabet} = require('nanoid/non-secure');

dayjs.extend(utc);
const results = {
  lodash: [_.chunk([1, 2, 3, 4, 5], 2), _.camelCase('Hello big world'),
    _.groupBy(['one', 'two', 'three'], 'length'),
    _.template('hi <%= name %>, <%- html %>')({name: 'café', html: '<b>'}),
    _.merge({a: [{b: 2}]}, {a: [{c: 3}]}), _.debounce(() => 1, 10).cancel === undefined],
  dayjs: [dayjs.utc('2024-02-29T12:34:56Z').add(1, 'year').format('YYYY-MM-DD HH:mm'),
    dayjs.utc('2024-01-31').add(1, 'month').toISOString(), dayjs.utc(0).isBefore(dayjs.utc(1))],
  semver: [semver.satisfies('1.2.3', '^1.0.0'), semver.inc('1.2.3-beta.1', 'prerelease'),
    semver.maxSatisfying(['1.0.0', '1.5.2', '1.6.0', '2.0.0'], '~1.5'), semver.coerce('v3.4').version,
    semver.sort(['1.10.0', '1.2.0', '1.9.9']), semver.validRange('>=1.2 <2 || 3.x')],
  ms: [ms('2 days'), ms(60000), ms(3 * 3600 * 1000, {long: true}), ms('1.5h')],
  escapeHtml: escapeHtml('<a href="x">Tom & \'Jerry\' é</a>'),
  marked: marked.parse('# Title\n\nSome *emphasis*, `code` and [a link](https://example.com "t").\n\n- café\n- 日本\n'),
  nanoid: [nanoid().length, /^[A-Za-z0-9_-]{21}$/.test(nanoid()), customAlphabet('ab', 8)().replace(/[ab]/g, '').length],
};
for (const [name, value] of Object.entries(results)) console.log(name, JSON.stringify(value));
