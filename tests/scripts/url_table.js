// args: --quiet
// The URL table: every case of url_table.d/cases.json (made once with
// Node.js 20's URL, see generate.js there) parsed here and each part of the
// result compared, failures included, and the pairs URLSearchParams reads
// from form-encoded strings. Both of isle's native shortcuts (the common
// URLs and the form-encoded parser) and the library's own parser give
// these answers.
//
// Node 20's parser departs from the URL Standard that whatwg-url 14.2
// follows in a few places (older rules, and checks it leaves out); there
// the case must give the standard's answer, which each rule below derives
// from Node's.
const cases = JSON.parse(File.readFile('cases.json'));
const parts = ['href', 'origin', 'protocol', 'username', 'password', 'host', 'hostname',
               'port', 'pathname', 'search', 'hash'];

const FAILURE = 'failure';
const standardRules = [
  {
    why: 'a label of Arabic-Indic digits alone breaks the bidi rule',
    applies: (c) => /[\u0660-\u0669]/.test(c.input),
    standard: () => FAILURE,
  },
  {
    why: 'a relative reference against an opaque path fails unless it is a fragment',
    applies: (c) => c.base !== null && /^(data|about):/.test(c.base) &&
        !/^[a-z][a-z0-9+.-]*:/i.test(c.input) && !c.input.startsWith('#'),
    standard: () => FAILURE,
  },
  {
    why: 'paths percent-encode ^',
    applies: (c) => !c.failure && c.pathname.includes('^'),
    standard: (c) => ({...c, href: c.href.replace(/\^/g, '%5E'),
                       pathname: c.pathname.replace(/\^/g, '%5E')}),
  },
  {
    why: 'a path of another scheme that ends in .. keeps an empty segment',
    applies: (c) => !c.failure && c.pathname === '' && /(^|[/\\])\.\.$/.test(c.input),
    standard: (c) => ({...c, pathname: '/',
                       href: c.href.slice(0, c.href.length - c.search.length - c.hash.length) +
                           '/' + c.search + c.hash}),
  },
];

function parse(entry) {
  try {
    return entry.base === null ? new URL(entry.input) : new URL(entry.input, entry.base);
  } catch (e) {
    return e instanceof TypeError ? FAILURE : 'threw ' + e;
  }
}

// What differs between a result and an expectation, or '' when nothing.
function difference(url, expected) {
  if (expected === FAILURE || url === FAILURE || typeof url === 'string') {
    return url === expected ? '' : 'got ' + (typeof url === 'string' ? url : url.href) +
        ', expected ' + (expected === FAILURE ? FAILURE : expected.href);
  }
  const wrong = parts.filter((part) => url[part] !== expected[part])
      .map((part) => part + ' ' + JSON.stringify(url[part]) + ' != ' +
           JSON.stringify(expected[part]));
  if (url.searchParams.toString() !== expected.params) wrong.push('searchParams');
  return wrong.join('; ');
}

let failures = 0;
let differ = 0;
let forms = 0;
const byRule = standardRules.map(() => 0);
for (const entry of cases) {
  if ('form' in entry) {
    forms++;
    const pairs = JSON.stringify(Array.from(new URLSearchParams(entry.form)));
    if (pairs !== JSON.stringify(entry.pairs)) {
      differ++;
      print('form', entry.form, pairs, JSON.stringify(entry.pairs));
    }
    continue;
  }
  if (entry.failure) failures++;
  const url = parse(entry);
  const expected = entry.failure ? FAILURE : entry;
  if (difference(url, expected) === '') continue;
  const rule = standardRules.findIndex((r) => r.applies(entry));
  const standard = rule >= 0 ? standardRules[rule].standard(entry) : null;
  if (standard !== null && difference(url, standard) === '') {
    byRule[rule]++;
    continue;
  }
  differ++;
  print(entry.input, entry.base, difference(url, standard || expected));
}
print((cases.length - forms) + ' URLs, ' + failures + ' of them failures, and ' + forms +
      ' form-encoded strings; ' + differ + ' differ');
standardRules.forEach((rule, i) => print('the standard, not Node 20: ' + rule.why, byRule[i]));
