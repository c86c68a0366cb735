// Imports were decoded before this context was made; what their calls give
// back must belong to this context all the same.
let nested = 'x';
for (let i = 0; i < 2000; i++) nested = [nested];
try { f(nested); } catch (e) { print(e instanceof RangeError, e.message); }
const pending = f(1);
print(pending instanceof Promise);
exports = {done: () => pending};
