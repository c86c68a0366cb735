// The same packages through import: CommonJS packages as default exports,
// packages with an "import" condition as ES modules (tests/peers/modules_npm.py).
import _ from 'lodash';
import dayjs from 'dayjs';
import utc from 'dayjs/plugin/utc.js';
import semver from 'semver';
import ms from 'ms';
import escapeHtml from 'escape-html';
import {marked, Marked} from 'marked';
import {nanoid} from 'nanoid/non-secure';

dayjs.extend(utc);
const results = {
  lodash: [_.chunk([1, 2, 3], 2), _.kebabCase('Fancy Name é')],
  dayjs: dayjs.utc('2000-01-01T00:00:00Z').subtract(1, 'day').format('dddd D MMMM YYYY'),
  semver: [semver.gt('1.10.0', '1.9.0'), semver.major('4.5.6')],
  ms: ms('10s'),
  escapeHtml: escapeHtml('"<>&'),
  marked: [marked.parse('**bold** _é_'), typeof Marked],
  nanoid: nanoid(10).length,
  meta: import.meta.url.endsWith('/packages.mjs'),
  dynamic: (await import('ms')).default('1m'),
};
for (const [name, value] of Object.entries(results)) console.log(name, JSON.stringify(value));
