// A plain in-process Node.js hello server, for reference.
'use strict';
const http = require('http');
const port = Number(process.argv[2] || 8082);
const body = Buffer.from('Hello, world!\n');
http.createServer((req, res) => {
  res.writeHead(200, {'Content-Type': 'text/plain; charset=utf-8', 'Content-Length': body.length});
  res.end(body);
}).listen(port, '127.0.0.1', () => console.log('plain node listening on', port));
