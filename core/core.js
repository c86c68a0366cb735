// The application host. Every folder of the apps directory that holds an
// app.js is one app, run in its own untrusted task; /NAME/... is routed to
// app NAME and / lists the apps. Settings come from an optional config.json.
const config = require('config');
const http = require('http');
const appsModule = require('apps');
const storeModule = require('store');
const staticFiles = require('static');
const text = require('text');

const APP_NAME = /^[A-Za-z0-9_-]{1,64}$/;

function fatal(message) {
  print('host: ' + message);
  exit(1);
}

let settings;
try {
  settings = config.load('config.json');
} catch (e) {
  if (e instanceof config.ConfigError) fatal(e.message);
  throw e;
}

// The directory of this script, from the first frame of a stack trace: the
// app runtime beside it is run in every app's task.
function scriptDirectory() {
  const frame = (new Error().stack || '').split('\n')[1] || '';
  const m = /^\s*at (?:.*? \()?(.+?):\d+:\d+\)?$/.exec(frame);
  const file = m ? m[1] : 'core/core.js';
  const slash = file.lastIndexOf('/');
  return slash < 0 ? '.' : file.slice(0, slash);
}
settings.runtimeFile = scriptDirectory() + '/app-runtime.js';
if (File.readFile(settings.runtimeFile) === undefined) fatal('cannot find ' + settings.runtimeFile);
// The host's own icon, for its index page.
const FAVICON = File.readFile(scriptDirectory() + '/favicon.ico');
const ICON = [['Content-Type', 'image/x-icon'], ['Cache-Control', 'max-age=86400']];

// The store: one database for every app, each app confined to its own keys.
File.makeDirectory(settings.dataDirectory);
let database;
try {
  database = new Database(settings.dataDirectory);
} catch (e) {
  fatal('cannot open the data directory ' + settings.dataDirectory + ': ' + e.message);
}

function findApps(directory) {
  const names = [];
  for (const name of File.readDirectory(directory)) {
    if (!APP_NAME.test(name)) continue;
    if (File.readFile(directory + '/' + name + '/app.js') === undefined) continue;
    names.push(name);
  }
  return names.sort();
}

const apps = new Map();
for (const name of findApps(settings.appsDirectory)) {
  let app = null;
  const log = (...args) => app.log(...appsModule.logValues(args));
  const store = storeModule.makeStore(database, name, settings.storeQuota, (...a) => app.log(...a));
  for (const key of Object.keys(store)) store[key] = appsModule.guarded(store[key]);
  const imports = {store, log: appsModule.guarded(log)};
  app = new appsModule.App(name, settings.appsDirectory + '/' + name + '/app.js', imports, settings);
  apps.set(name, app);
}
if (apps.size === 0) print('host: no apps found in ' + settings.appsDirectory);

function indexPage() {
  let items = '';
  for (const name of apps.keys()) {
    const n = text.escapeHtml(name);
    items += '<li><a href="/' + n + '/">' + n + '</a></li>\n';
  }
  return '<!DOCTYPE html>\n<html><head><meta charset="utf-8"><title>Apps</title>\n' +
    '<link rel="icon" href="/favicon.ico"></head>\n' +
    '<body><h1>Apps</h1>\n<ul>\n' + (items || '<li>No apps installed.</li>\n') + '</ul></body></html>\n';
}
const INDEX = text.encodeUtf8(indexPage());
const HTML = [['Content-Type', 'text/html; charset=utf-8']];

// Methods the host passes on to apps.
const SERVER_METHODS = 'GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS';

function plain(status) {
  return status + ' ' + http.reason(status) + '\n';
}

// The host's side of its HTTP connections: which are open, and where each
// request goes.
class Server {
  constructor() {
    this.connections = new Set();
    // Header lines sent with every answer.
    this.fixedHeaders = settings.strictTransportSecurity === null ? ''
      : 'Strict-Transport-Security: ' + settings.strictTransportSecurity + '\r\n';
  }

  forget(connection) {
    this.connections.delete(connection);
  }

  dispatch(connection, head, body) {
    // OPTIONS * asks about the server as a whole (the parser lets no other
    // method have this target).
    if (head.target === '*') return connection.respond(200, [['Allow', SERVER_METHODS]], '');
    const target = http.splitTarget(head.target);
    if (!target) return connection.respond(400, [], plain(400), true);
    const path = target.path;
    if (path === '/' || (path === '/favicon.ico' && FAVICON !== undefined)) {
      if (head.method !== 'GET' && head.method !== 'HEAD') {
        return connection.respond(405, [['Allow', 'GET, HEAD']], plain(405));
      }
      if (path === '/favicon.ico') return connection.respond(200, ICON, FAVICON);
      return connection.respond(200, HTML, INDEX);
    }
    const slash = path.indexOf('/', 1);
    const name = slash < 0 ? path.slice(1) : path.slice(1, slash);
    const app = apps.get(name);
    if (app === undefined) return connection.respond(404, [], plain(404));
    if (slash < 0) {
      // Relative links inside an app need the trailing slash.
      const location = '/' + name + '/' + (target.query ? '?' + target.query : '');
      const status = head.method === 'GET' || head.method === 'HEAD' ? 301 : 308;
      return connection.respond(status, [['Location', location]], plain(status));
    }
    // Files of the app's public/ folder are the host's to serve.
    const inner = path.slice(slash);
    const folder = settings.appsDirectory + '/' + name + '/public';
    if (staticFiles.serve(folder, head.method, inner, head.headers, settings.staticCacheControl,
      (status, headers, content) => connection.respond(status, headers, content))) {
      return;
    }
    const request = {
      method: head.method,
      path: inner,
      query: http.parseQuery(target.query),
      headers: head.headers,
      body: text.decodeUtf8(body),
      bytes: text.toBytes(body)
    };
    app.call(request, (r) => connection.respond(r.status, r.headers, r.body));
  }
}
const server = new Server();

// The plain-HTTP listener beside HTTPS: every request is sent to the same
// target over HTTPS. Its connections count with the main server's.
class RedirectServer {
  constructor(main) {
    this.main = main;
    this.fixedHeaders = '';
  }

  forget(connection) {
    this.main.forget(connection);
  }

  dispatch(connection, head) {
    const target = http.splitTarget(head.target);
    if (!target) return connection.respond(400, [], plain(400), true);
    // The parser has checked Host: a bracketed address or a name, then an
    // optional port, which is replaced by ours.
    let name = head.headers.host || '';
    name = name[0] === '[' ? name.slice(0, name.indexOf(']') + 1) : name.split(':')[0];
    if (name === '') name = hostText(settings.address);
    const port = settings.port === 443 ? '' : ':' + settings.port;
    const location = 'https://' + name + port + target.path + (target.query ? '?' + target.query : '');
    const status = head.method === 'GET' || head.method === 'HEAD' ? 301 : 308;
    connection.respond(status, [['Location', location]], plain(status));
  }
}

// An address as it appears in a URL.
function hostText(address) {
  return address.indexOf(':') >= 0 ? '[' + address + ']' : address;
}

let tlsContext = null;
if (settings.tls) {
  tlsContext = new TlsContext();
  try {
    tlsContext.setCertificate(settings.tls.certificate);
    tlsContext.setPrivateKey(settings.tls.privateKey);
  } catch (e) {
    fatal('cannot use ' + settings.tlsKeyFile + ' with ' + settings.tlsCertificateFile + ': ' + e.message);
  }
  delete settings.tls;          // key material stays in the context only
}

const listener = new Socket();
const redirectListener = settings.httpRedirectPort === null ? null : new Socket();
const BUSY = 'HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n' +
  'Content-Length: 24\r\nRetry-After: 1\r\nConnection: close\r\n\r\n503 Service Unavailable\n';

// Takes a connection from `from`, served by `owner` over TLS when `tls` is
// a context.
function onConnection(from, owner, tls) {
  from.accept().then((socket) => {
    if (server.connections.size >= settings.maxConnections) {
      if (tls) return socket.close();
      socket.write(BUSY).then(() => socket.close(), () => socket.close());
      return;
    }
    const connection = new http.Connection(owner, socket);
    server.connections.add(connection);
    socket.onError(() => connection.destroy());
    if (tls) socket.startTls(tls).then(null, () => connection.destroy());
    socket.read((data) => connection.onData(data)).then(null, () => connection.destroy());
  }, () => {});
}

function tick() {
  const now = Date.now();
  for (const app of apps.values()) app.check(now);
  for (const connection of server.connections) connection.check(now, settings);
  setTimeout(tick, 100);
}

const where = (tlsContext ? 'https' : 'http') + '://' + hostText(settings.address) + ':' + settings.port + '/';

// Binds and listens on port; false (after a fatal message) when that fails.
function open(socket, port, owner, tls) {
  return socket.bind(settings.address, String(port)).then(() => {
    try {
      socket.listen(511, () => onConnection(socket, owner, tls));
      return true;
    } catch (e) {
      fatal('cannot listen on ' + settings.address + ':' + port + ': ' + e.message);
    }
    return false;
  }, (e) => {
    fatal('cannot bind ' + settings.address + ':' + port + ': ' + (e && e.message || e));
    return false;
  });
}

open(listener, settings.port, server, tlsContext).then((ok) => {
  if (!ok || redirectListener === null) return ok;
  return open(redirectListener, settings.httpRedirectPort, new RedirectServer(server), null).then((ok) => {
    if (ok) {
      print('host: redirecting http://' + hostText(settings.address) + ':' + settings.httpRedirectPort +
        '/ to HTTPS');
    }
    return ok;
  });
}).then((ok) => {
  if (!ok) return;
  for (const app of apps.values()) app.start();
  setTimeout(tick, 100);
  print('host: serving ' + Array.from(apps.keys()).join(', ') + ' on ' + where);
});
