// The same architecture as the isle host, in Node.js: an http server that
// forwards each request to a forked child over IPC and answers with the
// child's reply. The child runs the unchanged apps/hello/app.js.
'use strict';
const http = require('http');
const path = require('path');
const {fork} = require('child_process');

const port = Number(process.argv[2] || 8081);
const appFile = process.argv[3] || path.join(__dirname, '..', '..', 'apps', 'hello', 'app.js');
const child = fork(path.join(__dirname, 'child.js'), [appFile]);
const pending = new Map();
let nextId = 1;

child.on('message', (reply) => {
  const res = pending.get(reply.id);
  if (!res) return;
  pending.delete(reply.id);
  const body = Buffer.from(reply.body || '', 'utf8');
  const headers = Object.assign({}, reply.headers, {'Content-Length': body.length});
  res.writeHead(reply.status || 200, headers);
  res.end(body);
});

http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const url = new URL(req.url, 'http://x');
    const id = nextId++;
    pending.set(id, res);
    child.send({id, request: {
      method: req.method,
      path: url.pathname.replace(/^\/[^/]+/, '') || '/',
      query: Object.fromEntries(url.searchParams),
      headers: req.headers,
      body: Buffer.concat(chunks).toString('utf8')
    }});
  });
}).listen(port, '127.0.0.1', () => console.log('node host listening on', port));
