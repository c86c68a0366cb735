// Inside a Node.js module a bare name is a package, never a neighbour of
// the main script.
try { require('helper'); } catch (e) { module.exports = e.code; }
