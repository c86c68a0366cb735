// The globals every task has, seen from a main script named without a
// directory (which requires from the current directory).
try { require('anything'); } catch (e) { print(e.message); }
print(utf8Length('\u00e9'), utf8Length(''), utf8Length('a\u20ac\ud83d\ude00'),
      utf8Length(12345), utf8Length());
print(typeof version, /^\d+\.\d+\.\d+/.test(version));
const s = statistics;
print(Object.keys(s));
print(s.sockets, s.openSockets, s.promises, s.exports, s.imports, s.tlsContexts,
      s.utime >= 0, s.stime >= 0, s.maxrss > 0, statistics !== s);
print(exports, parent, imports);
exports = 5;
print(exports);
exports = {f() {}};
print(typeof exports.f);
print(['print', 'setTimeout', 'require', 'parent', 'exit', 'utf8Length',
       'exports', 'imports', 'version', 'statistics'].filter(n => !(n in globalThis)));
