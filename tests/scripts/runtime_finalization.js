// args: --expose-gc
// The engine's own tasks (here a finalization callback) run while the loop
// has work.
const registry = new FinalizationRegistry(value => print('finalized', value));
(function() { registry.register({}, 'dropped object'); })();
gc();
setTimeout(() => {}, 100);
