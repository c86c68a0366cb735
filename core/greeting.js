// A module: it shares the task's global object and publishes through the
// global `exports`, which is its own exports object while it runs.
exports.greet = function(name) {
  return 'Hello, ' + name + '!';
};
