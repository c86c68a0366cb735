module.exports = import('./lib.mjs').then((ns) => 'import() from CommonJS: ' + ns.value);
