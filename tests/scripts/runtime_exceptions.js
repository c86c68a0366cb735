// Uncaught exceptions are reported with file, line, source line, carets and
// the stack, and never stop the loop; the process then ends with status 1.
setTimeout(() => { throw 'a plain string'; }, 0);
setTimeout(() => {
  function inner() { null.field; }
  inner();
}, 5);
setTimeout(() => { throw {toString() { throw new Error('no text'); }}; }, 10);
function one() { two(); }
function two() { three(); }
function three() { throw new Error('three frames deep'); }
setTimeout(one, 12);
setTimeout(() => print('still running'), 15);
throw new RangeError('main script failed');
