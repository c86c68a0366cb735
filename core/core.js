// The application host. Every folder of the apps directory that holds an
// app.js is one app, run in its own untrusted task; /NAME/... is routed to
// app NAME, / lists the apps and /-/ holds the host's own paths (health and
// metrics). Settings come from an optional config file and the command line
// after "--" (see config.js).
//
// Signals: SIGTERM and SIGINT stop gracefully (a second one stops at once);
// SIGHUP looks for changed apps, reopens the log files and reloads the TLS
// certificate and key. Apps are also looked at every appCheckInterval.
'use strict';
const config = require('config');
const http = require('http');
const appsModule = require('apps');
const storeModule = require('store');
const pgstore = require('pgstore');
const proxy = require('proxy');
const staticFiles = require('static');
const text = require('text');
const logModule = require('log');
const metricsModule = require('metrics');
const deploy = require('deploy');

const STATISTICS_MS = 5000;      // how often app memory is sampled
const EXIT_FLUSH_MS = 2000;      // a stop waits this long for the log to be written

const log = new logModule.Log(new LogFile());
log.takeRuntimeReports();
appsModule.setLog((level, values) => log.line(level, values));
// Failures of the store's database, logged once per outage.
const storeHealth = new storeModule.Health((level, line) => log.line(level, [line]));
const metrics = new metricsModule.Metrics();

// Lets the process end with status 0: with everything closed, the task's
// loop runs out and the task is torn down in order. Log lines still
// waiting after EXIT_FLUSH_MS (a stuck pipe, a stalled disk) do not hold
// it: they are given up and the process exits.
let finished = false;
function finish() {
  finished = true;
  const until = Date.now() + EXIT_FLUSH_MS;
  const wait = () => {
    if (log.pending() === 0) return;
    if (Date.now() < until) return setTimeout(wait, 10);
    exit(0);
  };
  wait();
}

function fatal(message) {
  log.error('host: ' + message);
  log.output.flush();
  exit(1);
}

// What an exception says, for the log: its message and where it was thrown.
function describeError(e) {
  if (e === null || typeof e !== 'object') return String(e);
  const frame = typeof e.stack === 'string' ? e.stack.split('\n')[1] : undefined;
  return String(e.message) + (frame ? ' (' + frame.trim() + ')' : '');
}

// Each duty of the host (an app's check, a connection's, a look for apps,
// a memory sample, a reload) runs in a guard: one that throws is logged, at
// most once a minute while it keeps failing, and never stops the others,
// nor the tick that runs them.
const FAILURE_REPEAT_MS = 60000;
const failuresLogged = new Map();     // duty -> when its failure was last logged
function guard(duty, work) {
  try {
    work();
  } catch (e) {
    const now = Date.now();
    const last = failuresLogged.get(duty);
    if (last !== undefined && now - last < FAILURE_REPEAT_MS) return;
    if (failuresLogged.size >= 1000) failuresLogged.clear();
    failuresLogged.set(duty, now);
    log.error('host: ' + duty + ' failed: ' + describeError(e));
  }
}

const USAGE = 'Usage: isle core/core.js -- [--config PATH] [--SETTING VALUE ...] [--migrate] [--check [PATH]]\n' +
  'Settings on the command line override those of the config file (default config.json).\n' +
  '--migrate copies the LMDB store of dataDirectory into the PostgreSQL store of storeDatabase.\n' +
  '--check [PATH] only checks the config file (PATH, else --config\'s; it must exist) and the settings.\n\n';

let settings;
let migrating = false;
let commandLine = null;          // the parsed arguments, for reloads
try {
  const given = config.parseArguments(typeof args !== 'undefined' && Array.isArray(args) ? args : []);
  if (given.help) {
    log.output.write(USAGE + config.settingsHelp());
    finish();
  } else if (given.check) {
    config.load(given.config, given.overrides, true);
    log.output.write('config OK: ' + given.config + '\n');
    finish();
  } else {
    settings = config.load(given.config, given.overrides, given.explicit);
    migrating = given.migrate;
    commandLine = given;
  }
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

// The host's own icon, for its index page.
const FAVICON = File.readFile(scriptDirectory() + '/favicon.ico');
const ICON = [['Content-Type', 'image/x-icon'], ['Cache-Control', 'max-age=86400']];

// The store: one database for every app, each app confined to its own keys:
// LMDB in the data directory, or PostgreSQL shared by several hosts.
function openLmdb() {
  File.makeDirectory(settings.dataDirectory);
  try {
    return new Database(settings.dataDirectory);
  } catch (e) {
    fatal('cannot open the data directory ' + settings.dataDirectory + ': ' + e.message);
  }
  return null;
}
const storeFailure = (what, e) => what + ': ' + (e && e.message) + ' (' + (e && e.code) + ')';

let database = null;
let storePool = null;
let storeReady = Promise.resolve();
if (settings) {
  // One descriptor per client connection and per file being sent: the soft
  // limit (often 1024) is raised to the hard one.
  const limits = File.raiseDescriptorLimit();
  if (limits !== undefined) {
    log.info('host: open descriptors limited to ' + limits.soft + ' (hard limit ' + limits.hard +
      (limits.previous !== limits.soft ? '; raised from ' + limits.previous : '') + ')');
  }
  settings.runtimeFile = scriptDirectory() + '/app-runtime.js';
  if (File.stat(settings.runtimeFile) === undefined) fatal('cannot find ' + settings.runtimeFile);

  if (settings.storeDatabase === null) {
    if (migrating) fatal('--migrate needs storeDatabase (the PostgreSQL store to fill)');
    database = openLmdb();
  } else {
    try {
      storePool = new pgstore.Pool(settings.storeDatabase, settings.storeConnections);
    } catch {
      // The parser's message may quote the string, which may hold a password.
      fatal('storeDatabase is not a valid PostgreSQL connection string');
    }
    if (migrating) {
      // Nothing is served: storeReady never settles.
      storeReady = pgstore.migrate(openLmdb(), storePool).then((done) => {
        log.info('host: migrated ' + done.keys + ' keys of ' + done.apps + ' apps into the store database');
        finish(0);
      }, (e) => fatal(storeFailure('migration failed', e))).then(() => new Promise(() => {}));
    } else {
      storeReady = pgstore.prepare(storePool).then(null, (e) => fatal(storeFailure('cannot use the store database', e)));
    }
  }

  if (settings.accessLog === '-') {
    log.access = log.output;
  } else if (settings.accessLog !== null) {
    try {
      log.access = new LogFile(settings.accessLog);
    } catch (e) {
      fatal('cannot open the access log: ' + e.message);
    }
  }
  log.json = settings.accessLogFormat === 'json';
}

// The apps. `apps` routes requests: the version of each app that serves.
// A new version of a serving app is a trial in `candidates` until it is
// ready; `running` holds every App whose task may still be alive (serving,
// trials and old versions finishing their requests), for the periodic check.
const apps = new Map();
const candidates = new Map();
const running = new Set();
const fingerprints = new Map();  // name -> fingerprint of the serving version
const failedVersions = new Map();   // name -> fingerprint of a trial that failed
let indexCache = null;

// The host's settings as one app has them: with its entry of appOverrides.
function settingsOf(name) {
  const overrides = settings.appOverrides.get(name);
  return overrides === undefined ? settings : Object.assign({}, settings, overrides);
}

function makeApp(name) {
  let app = null;
  const own = settingsOf(name);
  const store = (storePool ? pgstore : storeModule).makeStore(storePool || database, name,
    settings.storeQuota, storeHealth, {timeout: own.storeTimeout});
  const appSettings = settings.appSettings.get(name);
  const imports = {
    store,
    log: appsModule.guarded((...args) => app.logged(args)),
    // A copy through JSON: the app gets plain data, never the host's objects.
    settings: appSettings === undefined ? {} : JSON.parse(JSON.stringify(appSettings)),
    // Where an app.js written as a Node.js module puts its exports.
    module: {}
  };
  app = new appsModule.App(name, settings.appsDirectory + '/' + name, imports, own);
  app.storeHealth = storeHealth;
  // The imports are handed to the task when it starts. The time a store
  // call is pending counts as the app waiting on the store.
  for (const key of Object.keys(store)) {
    const call = store[key];
    store[key] = app.answeredWhileAlive(appsModule.guarded((...args) => app.storeCall(call, args)));
  }
  app.onRestart = (reason) => metrics.restart(name, reason);
  running.add(app);
  return app;
}

function retire(app, why) {
  app.retire().then(() => {
    running.delete(app);
    if (why) log.info('host: ' + why);
  });
}

function launch(name, fingerprint) {
  const current = apps.get(name);
  const app = makeApp(name);
  app.fingerprint = fingerprint;
  if (current === undefined) {
    apps.set(name, app);
    fingerprints.set(name, fingerprint);
    indexCache = null;
    app.start();
    return;
  }
  // A new version: requests stay with the old one until this one is ready.
  app.trial = true;
  candidates.set(name, app);
  app.onReady = () => {
    app.onReady = null;
    if (candidates.get(name) !== app) return;
    candidates.delete(name);
    const old = apps.get(name);
    apps.set(name, app);
    fingerprints.set(name, fingerprint);
    metrics.restart(name, 'deploy');
    log.info('host: new version of ' + name + ' serving');
    if (old !== undefined) retire(old, 'old version of ' + name + ' stopped');
  };
  app.onFailed = (reason) => {
    running.delete(app);
    if (candidates.get(name) !== app) return;
    candidates.delete(name);
    failedVersions.set(name, fingerprint);
    log.error('host: new version of ' + name + ' failed (' + reason + '); the old version keeps serving');
  };
  log.info('host: starting a new version of ' + name);
  app.start();
}

// What makes a version of an app besides its files: its settings and its
// overrides (a change of either deploys it anew).
function configurationOf(name) {
  const own = settings.appSettings.get(name);
  const overrides = settings.appOverrides.get(name);
  return (own === undefined ? '' : JSON.stringify(own)) + '\n' +
    (overrides === undefined ? '' : JSON.stringify(overrides));
}

// A look at the apps directory, compared with what runs: starts new apps,
// trials of changed ones, and retires removed ones. A periodic look lists
// at most deploy.LOOK_ENTRIES entries of the apps' folders, starting with
// the app where the last one stopped, a slice of LOOK_SLICE entries per
// tick; a full look (start-up, SIGHUP) looks at every app at once (each
// still within its own budget).
const LOOK_SLICE = 1000;
let unlisted = false;
let lookFrom = '';               // the app the next periodic look starts with

class Look {
  constructor(full) {
    this.full = full;
    this.order = [];
    this.next = 0;
    this.left = full ? Infinity : deploy.LOOK_ENTRIES;
    this.current = null;          // {name, budget, print}
    const found = deploy.findApps(settings.appsDirectory);
    if (found === null) {
      // A directory that is gone for a moment (swapped by a deploy script)
      // must not stop every app: what runs keeps running.
      if (!unlisted) log.warn('host: cannot list the apps directory ' + settings.appsDirectory + '; apps left as they are');
      unlisted = true;
      return;
    }
    unlisted = false;
    const present = new Set(found);
    for (const name of Array.from(apps.keys())) {
      if (!present.has(name)) guard('removing app ' + name, () => remove(name));
    }
    let first = full ? 0 : found.findIndex((name) => name >= lookFrom);
    if (first < 0) first = 0;
    this.order = found.slice(first).concat(found.slice(0, first));
    lookFrom = '';
  }

  // Looks at up to `slice` entries; true once the look is done.
  step(slice) {
    let room = slice;
    while (room > 0) {
      if (this.current === null) {
        if (this.next >= this.order.length) return true;
        const name = this.order[this.next++];
        const budget = Math.min(deploy.MAX_ENTRIES, this.left);
        this.current = {name, budget, print: new deploy.Fingerprint(settings.appsDirectory + '/' + name, budget)};
      }
      const {name, budget, print} = this.current;
      const before = print.work;
      let done = true;
      guard('looking at app ' + name, () => {
        done = print.step(room);
      });
      if (!done) return false;      // the slice is spent
      room -= Math.max(1, print.work - before);
      this.current = null;
      if (print.cut && budget < deploy.MAX_ENTRIES) {
        lookFrom = name;            // the look's budget is spent: this app comes first next time
        return true;
      }
      this.left -= print.used;
      // Gone meanwhile: the next look removes it.
      if (deploy.appFile(settings.appsDirectory + '/' + name) === null) continue;
      guard('deploying app ' + name, () => consider(name, print.text + '\n' + configurationOf(name)));
    }
    return false;
  }
}

let look = null;                 // the periodic look under way

function scanApps() {
  look = null;
  new Look(true).step(Infinity);
}

// Starts, replaces or keeps the app `name` found with `fingerprint`.
function consider(name, fingerprint) {
  const candidate = candidates.get(name);
  if (apps.has(name) && fingerprints.get(name) === fingerprint) {
    if (candidate !== undefined) {       // changed back while the trial started
      candidates.delete(name);
      retire(candidate);
    }
    return;
  }
  if (candidate !== undefined && candidate.fingerprint === fingerprint) return;
  if (failedVersions.get(name) === fingerprint) return;
  failedVersions.delete(name);
  if (candidate !== undefined) {
    candidates.delete(name);
    retire(candidate);
  }
  if (!apps.has(name) && started) log.info('host: new app ' + name);
  launch(name, fingerprint);
}

// An app whose folder is gone: 404 from now on, its task stops once its
// requests are answered.
function remove(name) {
  const app = apps.get(name);
  apps.delete(name);
  fingerprints.delete(name);
  failedVersions.delete(name);
  indexCache = null;
  const candidate = candidates.get(name);
  if (candidate !== undefined) {
    candidates.delete(name);
    retire(candidate);
  }
  log.info('host: app ' + name + ' removed');
  retire(app, 'app ' + name + ' stopped');
}

function indexPage() {
  let items = '';
  for (const name of Array.from(apps.keys()).sort()) {
    const n = text.escapeHtml(name);
    items += '<li><a href="/' + n + '/">' + n + '</a></li>\n';
  }
  return '<!DOCTYPE html>\n<html><head><meta charset="utf-8"><title>Apps</title>\n' +
    '<link rel="icon" href="/favicon.ico"></head>\n' +
    '<body><h1>Apps</h1>\n<ul>\n' + (items || '<li>No apps installed.</li>\n') + '</ul></body></html>\n';
}
const HTML = [['Content-Type', 'text/html; charset=utf-8']];
const METRICS_TYPE = [['Content-Type', 'text/plain; version=0.0.4; charset=utf-8']];

// Methods the host passes on to apps.
const SERVER_METHODS = 'GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS';

function plain(status) {
  return status + ' ' + http.reason(status) + '\n';
}

let stopping = false;

// The host's side of its HTTP connections: which are open, and where each
// request goes.
class Server {
  constructor() {
    this.connections = new Set();
    // Header lines sent with every answer.
    this.fixedHeaders = !settings || settings.strictTransportSecurity === null ? ''
      : 'Strict-Transport-Security: ' + settings.strictTransportSecurity + '\r\n';
  }

  forget(connection) {
    this.connections.delete(connection);
  }

  received(bytes) {
    metrics.bytesIn += bytes;
  }

  // Called once per answer, with its size on the wire.
  answered(connection, head, status, bytes, now) {
    const ms = head.received ? now - head.received : 0;
    metrics.bytesOut += bytes;
    metrics.request(head.app, status, ms);
    if (log.access !== null) {
      log.request(now, connection.client, connection.clientPort, head.method, head.target || '-',
        status, bytes, ms, head.app || '-');
    }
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
      if (indexCache === null) indexCache = text.encodeUtf8(indexPage());
      return connection.respond(200, HTML, indexCache);
    }
    if (path.startsWith('/-/')) return this.hostPath(connection, head, path);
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
    head.app = name;
    // Files of the app's public/ folder are the host's to serve.
    const inner = path.slice(slash);
    // A path ending in '/' names no file (the static files leave it to the app).
    if (inner.charCodeAt(inner.length - 1) !== 47 &&
        staticFiles.serve(settings.appsDirectory + '/' + name, head.method, inner, head.headers,
          settings.staticCacheControl, (status, headers, content) => connection.respond(status, headers, content))) {
      return;
    }
    const request = {
      method: head.method,
      path: inner,
      query: http.parseQuery(target.query),
      headers: head.headers,
      // The bytes as sent: the app's runtime makes its text and its bytes,
      // so that the body crosses once, and the work of it is the app's.
      body,
      size: head.size,
      clientAddress: connection.client,
      clientPort: connection.clientPort
    };
    app.call(request, (r) => connection.respond(r.status, r.headers, r.body));
  }

  // /-/health for anyone; /-/metrics for the addresses of metricsAddresses.
  hostPath(connection, head, path) {
    const health = path === '/-/health';
    if (!health && path !== '/-/metrics') return connection.respond(404, [], plain(404));
    if (!health && !metricsAllowed(connection.client)) return connection.respond(403, [], plain(403));
    if (head.method !== 'GET' && head.method !== 'HEAD') {
      return connection.respond(405, [['Allow', 'GET, HEAD']], plain(405));
    }
    if (health) {
      return stopping ? connection.respond(503, [], 'stopping\n') : connection.respond(200, [], 'serving\n');
    }
    const body = metrics.text({
      openConnections: this.connections.size,
      droppedLogLines: log.dropped()
    });
    return connection.respond(200, METRICS_TYPE, body);
  }
}
const server = new Server();

function metricsAllowed(address) {
  const plainAddress = address.startsWith('::ffff:') ? address.slice(7) : address;
  return settings.metricsAddresses.indexOf(plainAddress) >= 0 ||
    settings.metricsAddresses.indexOf(address) >= 0;
}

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

  received(bytes) {
    this.main.received(bytes);
  }

  answered(connection, head, status, bytes, now) {
    this.main.answered(connection, head, status, bytes, now);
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

// A context for the certificate and key; throws when the key does not
// match the certificate.
function makeTlsContext(tls) {
  const context = new TlsContext();
  context.setCertificate(tls.certificate);
  context.setPrivateKey(tls.privateKey);
  return context;
}

let tlsContext = null;
if (settings && settings.tls) {
  try {
    tlsContext = makeTlsContext(settings.tls);
  } catch (e) {
    fatal('cannot use ' + settings.tlsKeyFile + ' with ' + settings.tlsCertificateFile + ': ' + e.message);
  }
  delete settings.tls;          // key material stays in the context only
}

// SIGHUP: new certificate and key for the connections accepted from now on.
function reloadTls() {
  if (tlsContext === null) return;
  let tls;
  try {
    tls = config.readTls(settings.tlsCertificateFile, settings.tlsKeyFile);
  } catch (e) {
    if (!(e instanceof config.ConfigError)) throw e;
    return log.error('host: TLS certificate not reloaded: ' + e.message);
  }
  try {
    tlsContext = makeTlsContext(tls);
  } catch (e) {
    return log.error('host: TLS certificate not reloaded: ' + e.message);
  }
  log.info('host: TLS certificate and key reloaded');
}

const listener = new Socket();
const redirectListener = settings && settings.httpRedirectPort !== null ? new Socket() : null;
const BUSY = 'HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n' +
  'Content-Length: 24\r\nRetry-After: 1\r\nConnection: close\r\n\r\n503 Service Unavailable\n';

// Takes a connection from `from`, served by `owner`, over TLS when the
// listener is the HTTPS one and TLS is on (the context at the time of
// accepting: SIGHUP may have replaced it).
function onConnection(from, owner, secure) {
  from.accept().then((socket) => {
    const tls = secure ? tlsContext : null;
    if (stopping) return socket.close();
    if (server.connections.size >= settings.maxConnections) {
      if (tls) return socket.close();
      socket.write(BUSY).then(() => socket.close(), () => socket.close());
      return;
    }
    const connection = new http.Connection(owner, socket);
    server.connections.add(connection);
    socket.onError(() => connection.destroy());
    if (tls) socket.startTls(tls).then(null, () => connection.destroy());
    let onData = (data) => connection.onData(data);
    if (proxy.fromBalancer(settings.proxyAddresses, socket.peerName)) {
      onData = proxy.reader(connection, onData, () => connection.destroy());
    }
    socket.read(onData).then(null, () => connection.destroy());
  }, () => {});
}

// Stopping: no new connections; idle ones close, busy ones after their
// answer; once none is left (or gracePeriod has passed) the apps stop and
// the process ends with status 0. A second signal does not wait for the
// requests in flight: their connections close and the apps stop at once.
let stopDeadline = 0;
let appsStopping = false;

function stop(signal) {
  if (stopping) {
    if (appsStopping) return;
    log.warn('host: ' + signal + ' again: stopping at once');
    return stopApps();
  }
  stopping = true;
  tellServiceManager('STOPPING=1');
  stopDeadline = Date.now() + settings.gracePeriod;
  log.info('host: ' + signal + ': stopping; ' + server.connections.size +
    ' connections to finish within ' + settings.gracePeriod / 1000 + ' s');
  listener.close();
  if (redirectListener !== null) redirectListener.close();
  for (const connection of Array.from(server.connections)) connection.drain();
}

function stopApps() {
  appsStopping = true;
  for (const connection of Array.from(server.connections)) connection.destroy();
  // Apps are not waited for: what they still had in flight was for
  // connections that are gone now.
  const all = Array.from(running).map((app) => app.retire(true).then(() => running.delete(app)));
  Promise.all(all).then(() => {
    log.info('host: stopped');
    finish();
  });
}

let started = false;
let nextScan = 0;
let nextStatistics = 0;

function sampleMemory() {
  for (const [name, app] of apps) {
    app.statistics().then((s) => {
      if (s && typeof s.maxrss === 'number' && apps.get(name) === app) metrics.of(name).memory = s.maxrss * 1024;
    });
  }
}

// The host's periodic duties, each in its own guard; the next tick is
// scheduled first, so that nothing a duty does can stop the ticks.
function tick() {
  if (finished) return;
  setTimeout(tick, 100);
  const now = Date.now();
  for (const app of running) guard('checking app ' + app.name, () => app.check(now));
  for (const connection of server.connections) {
    guard('checking connections', () => connection.check(now, settings));
  }
  if (stopping) {
    if (!appsStopping && (server.connections.size === 0 || now >= stopDeadline)) guard('stopping', stopApps);
  } else {
    if (look === null && settings.appCheckInterval > 0 && now >= nextScan) {
      guard('looking for apps', () => { look = new Look(false); });
    }
    if (look !== null) {
      const going = look;
      look = null;                  // a look that throws is given up
      guard('looking for apps', () => {
        if (!going.step(LOOK_SLICE)) look = going;
      });
      if (look === null) nextScan = Date.now() + settings.appCheckInterval;
    }
    if (now >= nextStatistics) {
      nextStatistics = now + STATISTICS_MS;
      guard('sampling app memory', sampleMemory);
    }
  }
}

// SIGHUP: appSettings and appOverrides read again from the config file (the
// other settings need a restart); a file that no longer loads keeps the old
// ones.
function reloadAppSettings() {
  let fresh;
  try {
    fresh = config.load(commandLine.config, commandLine.overrides, commandLine.explicit);
  } catch (e) {
    if (!(e instanceof config.ConfigError)) throw e;
    return log.error('host: app settings not reloaded: ' + e.message);
  }
  settings.appSettings = fresh.appSettings;
  settings.appOverrides = fresh.appOverrides;
}

function hangUp() {
  if (stopping) return;
  log.info('host: SIGHUP: looking for changed apps, reopening logs');
  guard('reopening the logs', () => log.reopen());
  guard('reloading the TLS certificate', reloadTls);
  guard('reloading the app settings', reloadAppSettings);
  guard('looking for apps', scanApps);
}

// Started by a service manager that waits for word (systemd's Type=notify,
// NOTIFY_SOCKET set), the host tells it when it serves and when it stops;
// otherwise this does nothing.
function tellServiceManager(state) {
  guard('telling the service manager ' + state, () => notifyServiceManager(state));
}

// Binds and listens on port; false (after a fatal message) when that fails.
function open(socket, port, owner, secure) {
  return socket.bind(settings.address, String(port)).then(() => {
    try {
      socket.listen(511, () => onConnection(socket, owner, secure));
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

if (settings) {
  const where = (tlsContext ? 'https' : 'http') + '://' + hostText(settings.address) + ':' + settings.port + '/';
  storeReady.then(() => open(listener, settings.port, server, true)).then((ok) => {
    if (!ok || redirectListener === null) return ok;
    return open(redirectListener, settings.httpRedirectPort, new RedirectServer(server), false).then((ok) => {
      if (ok) {
        log.info('host: redirecting http://' + hostText(settings.address) + ':' + settings.httpRedirectPort +
          '/ to HTTPS');
      }
      return ok;
    });
  }).then((ok) => {
    if (!ok) return;
    guard('looking for apps', scanApps);
    started = true;
    if (apps.size === 0) log.warn('host: no apps found in ' + settings.appsDirectory);
    if (!settings.sandbox) {
      log.warn("host: sandbox: false: app tasks run without the system's walls " +
        '(no filter, no Landlock, traceable); for debugging only');
    }
    onSignal('SIGTERM', stop);
    onSignal('SIGINT', stop);
    onSignal('SIGHUP', hangUp);
    nextScan = Date.now() + settings.appCheckInterval;
    setTimeout(tick, 100);
    log.info('host: serving ' + Array.from(apps.keys()).join(', ') + ' on ' + where);
    tellServiceManager('READY=1');
  });
}
