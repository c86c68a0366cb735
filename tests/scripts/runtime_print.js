// Print writes one JSON text per argument after the task prefix; errors show
// as their descriptions; a failing stringify writes (null) and is reported
// after the line.
print();
print('a', 1, undefined, {b: 2}, null, true, [1, , 3], 'q"\n');
print(function f() {}, Symbol('s'), 1.5, -0, NaN);
const e = new TypeError('bad thing');
print(e);
const cyclic = {}; cyclic.self = cyclic;
print('before', cyclic, 'after');
print({toJSON() { throw new Error('toJSON failed'); }});
print('\u00e9\u20ac');
const saved = JSON.stringify;
JSON.stringify = function(v) { return '<' + typeof v + '>'; };
print(1, 'x');
JSON.stringify = saved;
print([new RangeError('inner')]);
