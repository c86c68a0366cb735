// Makes cases.json, the URL table url_table.js checks isle against: each
// input (with a base or none) and what Node.js 20's URL gives for it (the
// parts of the result, or failure). Run once with Node 20, from this folder:
//   node generate.js > cases.json
// The inputs are built here from families of the URL Standard's cases
// (special and other schemes, hosts as names, IDNA, IPv4 and IPv6
// addresses, percent-encoding, relative references against several bases,
// ports, white space, failures); the JSON is kept ASCII.
'use strict';

const bases = [
  null,
  'http://example.org/foo/bar',
  'http://a/b/c/d;p?q',
  'https://user:pass@example.com:8443/dir/file.html?query#frag',
  'file:///C:/dir/file',
  'file:///home/user/notes.txt',
  'sc://host/a/b',
  'data:text/plain,opaque',
  'about:blank',
];

const absolute = [];
const relative = [];

// Hosts, each tried under http:, https:, ws:, ftp:, file: and a scheme that
// is not special.
const hosts = [
  'example.com', 'EXAMPLE.COM', 'exa%41mple.com', 'ex%2Eample.com', 'a.b.c.d.e',
  'localhost', 'LOCALHOST', 'xn--nxasmq6b.com', 'xn--a', 'xn--', 'xn--zca.com',
  '\u00dcBER.com', 'b\u00fccher.de', 'faß.de', '\u2603.net', '\uff47\uff4f.com',
  '\u0661\u0662\u0663.com', 'a\u00adb.com', 'a\u200db.com', '\u{1f600}.example',
  '\u0627\u0644\u0639\u0631\u0628\u064a\u0629.com', '\u0440\u0444', 'xn--p1ai',
  'a..b', '.example.com', 'example.com.', 'example..com', '-x.com', 'x-.com',
  'a_b.com', 'a b.com', 'a<b', 'a>b', 'a^b', 'a|b', 'a%b', 'a%00b', 'a%20b', 'a%41',
  '%zz', 'a\\b', 'a#b', 'a?b', 'a@b', 'a:b', '[::1]', '[::]', '[1:2:3:4:5:6:7:8]',
  '[1:2:3:4:5:6:7:8:9]', '[::ffff:1.2.3.4]', '[::ffff:192.168.0.1]', '[0:0:0:0:0:0:0:1]',
  '[1::]', '[1::2:3]', '[1:0:0:2::3:0]', '[ABCD::EF]', '[::1.2.3.4]', '[::1.2.3]',
  '[::1.2.3.4.5]', '[1::2::3]', '[:1]', '[1:]', '[::1', '::1]', '[::1]x', '[v1.x]',
  '[0x1::]', '[12345::]', '[::%31]', '[1:2:3:4:5:6:1.2.3.4]', '[1:2:3:4:5:6:7:1.2.3.4]',
  '127.0.0.1', '127.1', '127.0.1', '0x7f.1', '0x7F000001', '2130706433', '017700000001',
  '0177.0.0.1', '0x7f.0x0.0x0.0x1', '0', '0x', '0x.0x.0', '00', '09', '08.1', '1.2.3.4.',
  '1.2.3.4..', '1.2.3.4.5', '256.0.0.1', '255.255.255.255', '4294967295', '4294967296',
  '0xffffffff', '0x100000000', '1.256', '1.65536', '1.2.65536', '1.2.3.256', '1.2.3.4x',
  '0x1.2x', '1.0x', '1e2', '1.2.3.09', '999999999999999999', '\uff10\uff38\uff43\uff10.0.0.1',
  '%30', '%31.%32.%33.%34', '%3127.0.0.1', 'foo.09', 'foo.0x4', 'foo.1.2.3.4', '1.2.3.4.foo',
];
const hostSchemes = ['http', 'https', 'ws', 'ftp', 'file', 'sc'];
for (const host of hosts) {
  for (const scheme of hostSchemes) absolute.push(`${scheme}://${host}/p`);
}

// Ports and credentials.
const authorities = [
  'host:80', 'host:0080', 'host:443', 'host:8080', 'host:0', 'host:65535', 'host:65536',
  'host:99999999999999999999', 'host:-1', 'host:8a', 'host:', 'host: 80', 'host:8 0',
  'user@host', 'user:pass@host', ':pass@host', 'user:@host', '@host', 'us er:pa ss@host',
  'us%65r:p%61ss@host', 'a:b:c@host', 'a@b@host', 'user:pa@ss@host', 'user\u00e9:x@host',
  'user@:80', 'user@', 'user:pass@host:21', '[::1]:8080', '[::1]:', '[::1]:x', '1.2.3.4:5',
];
for (const authority of authorities) {
  for (const scheme of ['http', 'https', 'ftp', 'ws', 'wss', 'file', 'sc']) {
    absolute.push(`${scheme}://${authority}/x`);
  }
}

// Paths, queries and fragments: dot segments, percent-encoding, characters
// each component encodes or keeps.
const pieces = [
  '/a/b/../c', '/a/./b', '/a/b/..', '/a/%2e/b', '/a/%2E%2e/b', '/a/.%2e/b', '/a/%2e%2e',
  '/..', '/../..', '/a//b', '//a', '/a b', '/a%20b', '/a\tb', '/a\nb', '/\u00e9', '/%C3%A9',
  '/%c3%a9', '/%zz', '/%', '/%2', '/\u{1f600}', '/a?b c', '/a?\u00e9', '/a?%zz', "/a?'x'",
  '/a?"x"', '/a?<x>', '/a?#', '/a#b c', '/a#\u00e9', '/a#%zz', '/a#<x>', '/a#`x`', '/a?b#c?d#e',
  '/a\\b\\c', '/a/\\b', '\\\\x\\y', '/a|b', '/a^b', '/a`b', '/a{b}', '/a[b]', '/a"b', '/a<b>',
  "/a'b", '/a;b=c', '/a,b', '/a~b', '/a!$&()*+', '/a\u0000b', '/a\u007fb', '/a\u00a0b',
  '/\ud800', '/\udc00', '/a?\ud800', '/a#\udfff', '/;', '/a/b/c/./../../g', '/C:/x/../..',
  '/C|/x', '/c:/../d', '/%43:/x', '?', '#', '?#', '', '/?a=1&b=2&a=3', '/?a+b=c+d', '/?%26=%3D',
];
for (const piece of pieces) {
  for (const prefix of ['http://h', 'https://h:8443', 'file://', 'file://h', 'sc://h',
                        'sc:', 'mailto:']) {
    absolute.push(prefix + piece);
  }
}

// Schemes and whole inputs that stand alone.
absolute.push(
    'http:', 'http:/', 'http://', 'http:///', 'http:////x', 'http:x', 'http:/x', 'http:\\\\x',
    'http:\\x', 'HTTP://EXAMPLE.COM/A', 'HtTp://x/', 'https:x', 'file:', 'file:/', 'file:x',
    'file:///', 'file:////x', 'file://localhost/x', 'file://LOCALHOST/x', 'file://C:/x',
    'file:///C:/x', 'file:///C|/x', 'file:C:/x', 'file:/C:/../x', 'file:///C:/../..',
    'file://host/C:/x', 'file:\\\\host\\share', 'file:..', 'file:.', 'file://[1::8]/x',
    'file://1.2.3.4/x', 'file://0x7f.1/x', 'mailto:user@example.com', 'mailto:a b',
    'data:text/plain,hello world', 'data:,', 'javascript:alert(1)', 'javascript:/x',
    'urn:isbn:0451450523', 'tel:+1-555-1234', 'blob:https://example.com/uuid', 'blob:x',
    'about:blank', 'about:blank#x', 'sc://\u00f1', 'sc://\u00f1.test/', 'sc://%/', 'sc://@/',
    'sc://te@s:t@/', 'sc://:/', 'sc://:12/', 'sc:// /', 'sc://a b/', 'sc://[/', 'sc://\\/',
    'sc://]/', 'sc://x/\u0000', 'sc:\\../', 'sc::a@example.net', 'sc:/../x', 'sc:/./x',
    'sc://h/../x', 'a:', 'a:b', 'a:/b', 'a://b', 'a+b-c.d:x', '1a:x', '-a:x', 'a_b:x',
    'ws:x', 'wss://h/', 'ftp://h', 'gopher://h:70/x', 'non-spec:/.//', 'non-spec:/..//',
    'non-spec:/a/..//', 'non-spec:/.//path', 'web+demo:/.//not-a-host/', 'foo:/ /',
    '  http://example.com/  ', '\u0000http://x/', 'http://x/\u001f', '\thttp://x/\t',
    'ht\ntp://x/', 'http://ex\tample.com/', 'http://example.com/a\rb', 'http://\u3000x.com',
    'http://x.com\u3000/', 'https://x/\u2028', 'http://a.b.c/\ufffd', 'http://\ufffd/',
    'http://x:\u0661/', 'http://%ef%bc%85%ef%bc%94%ef%bc%91.com', 'http://%41.com',
    'http://\u0000/', 'http://a\u0000b/', 'http://\u00ad/', 'http://xn--ls8h/',
    'http://xn--ls8h.xn--ls8h/', 'http://1.2.3.4.xn--/', 'http://a.xn--b/', 'http:/:@/www.example.com',
    'http://user@/www.example.com', 'http:@/www.example.com', 'http://@:www.example.com',
    'http://www.@pple.com', 'http://example.com////../..', 'http://example.com/foo/%2e%2',
    'http://example.com/foo/%2e./%2e%2e/.%2e/%2e.bar', 'http://[www.google.com]/',
    'http://192.168.0.257', 'http://192.168.0.1 hello', 'https://x x:12', 'http://0..0x300/',
    'http://0..0x300./', 'http://256.256.256.256.256', 'http://10000000000', 'http://0xffffffff1',
);

// Relative references, resolved against every base.
relative.push(
    'g', './g', 'g/', '/g', '//g', '?y', 'g?y', '#s', 'g#s', 'g?y#s', ';x', 'g;x', 'g;x?y#s',
    '', '.', './', '..', '../', '../g', '../..', '../../', '../../g', '../../../g',
    '../../../../g', '/./g', '/../g', 'g.', '.g', 'g..', '..g', './../g', './g/.', 'g/./h',
    'g/../h', 'g;x=1/./y', 'g;x=1/../y', 'g?y/./x', 'g?y/../x', 'g#s/./x', 'g#s/../x',
    '\\g', '\\\\g', '/\\g', '\\/g', 'http:g', 'http:/g', 'http://g', 'https:g', 'file:g',
    'sc:g', '///g', '////g', 'C:/x', 'C|/x', '/C:/x', 'D:', '..\\x', '%2e%2e/x', '.%2E/x',
    '?a b', '#a b', 'a b', '\u00e9', '%', 'g?', 'g#', '?#', '#?', '//', '//x:1', '//[::1]/',
    '//user@h/', '//0x7f.1', ' g ', '\tg', 'a\nb', '//\u00fcber.com/', 'mailto:x', 'about:x',
    'data:,x', '/', '?', '#', '//@', '//:@/', '//h:/', '//h:99999/',
);

// Every prefix of a few URLs that use each part.
for (const whole of ['https://Example.COM:8080/a/b%2e/c?x=1&y=%41+b#frag',
                     'ws://h.example:80/p/q?r#s', 'ftp://ftp.example.org:21/pub/f.txt',
                     'http://a.b.c./x/./y/../z?#', 'HTTP://xn--nxasmq6b.com:0/%7e?\'#`']) {
  for (let end = 1; end <= whole.length; end++) absolute.push(whole.slice(0, end));
}

const cases = [];
for (const input of absolute) cases.push({input, base: null});
for (const input of relative) {
  for (const base of bases) {
    if (base !== null) cases.push({input, base});
  }
}
// Absolute inputs against a base: the base must not matter.
for (const input of absolute.slice(0, 200)) cases.push({input, base: bases[1]});

const kParts = ['href', 'origin', 'protocol', 'username', 'password', 'host', 'hostname',
                'port', 'pathname', 'search', 'hash'];
const seen = new Set();
const table = [];
for (const {input, base} of cases) {
  const key = JSON.stringify([input, base]);
  if (seen.has(key)) continue;
  seen.add(key);
  let url;
  try {
    url = base === null ? new URL(input) : new URL(input, base);
  } catch {
    table.push({input, base, failure: true});
    continue;
  }
  const entry = {input, base};
  for (const part of kParts) entry[part] = url[part];
  entry.params = url.searchParams.toString();
  table.push(entry);
}

// Form-encoded strings, as URLSearchParams reads them: the pairs.
const forms = [
  '', '&', '&&', 'a', 'a=', '=b', 'a=1&b=2', 'a=1&a=2', 'a=1=2', 'a==', '+', 'a+b=c+d', '%2B=%2b',
  '%20', '%', '%%', '%2', '%zz', '%2g', '%41%42', '%e2%82%ac', '%E2%82', '%C3%28', '%FF', '%EF%BB%BFbom',
  '%F0%9F%98%80', '%ED%A0%80', '\u00e9=\u20ac', 'lone=\ud800', 'x=\udc00y', '\u{1f600}',
  '?a=1', 'a=1&&b=2&', '&a', 'a;b=c', 'a=b#c', '==', 'a=%3D%26', 'name=J%C3%BCrgen&city=K%C3%B6ln',
  'sp ace=x y', 'tab\t=\n', 'q=%00', 'a=%u0041',
];
for (const form of forms) {
  table.push({form, pairs: Array.from(new URLSearchParams(form))});
}

// One case a line; every character outside ASCII escaped.
const ascii = (text) => text.replace(/[\u007f-\uffff]/g,
    (c) => '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0'));
process.stdout.write('[\n' + table.map((entry) => ascii(JSON.stringify(entry))).join(',\n') +
                     '\n]\n');
