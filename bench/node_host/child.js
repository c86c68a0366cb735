// Runs one app the way the isle host does: the app assigns `exports`, and
// each request message is answered with the app's response.
'use strict';
const fs = require('fs');
const vm = require('vm');

const sandbox = {exports: undefined, console};
vm.runInNewContext(fs.readFileSync(process.argv[2], 'utf8'), sandbox, {filename: process.argv[2]});
const handleRequest = sandbox.exports.handleRequest;

process.on('message', ({id, request}) => {
  Promise.resolve().then(() => handleRequest(request)).then(
    (response) => process.send({id, status: response.status, headers: response.headers, body: response.body}),
    () => process.send({id, status: 500, headers: {}, body: 'Internal Server Error\n'}));
});
