// onRuntimeReport: the task's own reports go to the callback, with their
// kind and whole text, instead of standard error; what the callback throws
// goes to standard error with the report it was given; null gives the
// reports back to standard error.
const taken = [];
print(typeof onRuntimeReport, onRuntimeReport(null));
try {
  onRuntimeReport(42);
} catch (e) {
  print(e.name, e.message);
}
onRuntimeReport((kind, text) => {
  taken.push(kind);
  print(kind, text);
  if (text.includes('hook throws')) throw new Error('the hook failed');
});
setTimeout(() => { throw new Error('in a timer'); }, 0);
setTimeout(() => { Promise.reject(new TypeError('not handled')); }, 100);
setTimeout(() => { throw 'hook throws'; }, 200);
setTimeout(() => {
  print(taken);
  onRuntimeReport(undefined);
  throw new RangeError('after the hook');
}, 300);
