// HTTP/1.1 server side: request parsing, keep-alive, limits and timeouts.
// Sockets deliver byte strings; everything here works on those.
(function () {
  const text = require('text');

  const MAX_HEAD = 64 * 1024;        // request line and headers
  const MAX_BODY = 1024 * 1024;
  const MAX_HEADERS = 200;
  const LINGER_MS = 2000;            // reading after our last answer, before closing

  const TOKEN = /^[!#$%&'*+\-.^_`|~0-9A-Za-z]+$/;
  const TARGET = /^[\x21-\x7e]+$/;
  const BAD_VALUE = /[\x00-\x08\x0a-\x1f\x7f]/;
  const NON_LATIN1 = /[^\x00-\xff]/;

  const REASONS = {
    100: 'Continue', 200: 'OK', 201: 'Created', 202: 'Accepted', 204: 'No Content',
    301: 'Moved Permanently', 302: 'Found', 303: 'See Other', 304: 'Not Modified',
    307: 'Temporary Redirect', 308: 'Permanent Redirect',
    400: 'Bad Request', 401: 'Unauthorized', 403: 'Forbidden', 404: 'Not Found',
    405: 'Method Not Allowed', 408: 'Request Timeout', 409: 'Conflict', 410: 'Gone',
    411: 'Length Required', 413: 'Content Too Large', 415: 'Unsupported Media Type',
    417: 'Expectation Failed', 422: 'Unprocessable Content', 429: 'Too Many Requests',
    431: 'Request Header Fields Too Large',
    500: 'Internal Server Error', 501: 'Not Implemented', 502: 'Bad Gateway',
    503: 'Service Unavailable', 504: 'Gateway Timeout', 505: 'HTTP Version Not Supported'
  };

  function reason(status) {
    return REASONS[status] || (status < 300 ? 'OK' : status < 400 ? 'Redirect'
      : status < 500 ? 'Client Error' : 'Server Error');
  }

  let dateHeader = '';
  let dateSecond = 0;
  function currentDate(now) {
    const second = Math.floor(now / 1000);
    if (second !== dateSecond) {
      dateSecond = second;
      dateHeader = 'Date: ' + new Date(second * 1000).toUTCString() + '\r\n';
    }
    return dateHeader;
  }

  // Parses a request head (without the blank line). Returns the request
  // description, or a status number when the head cannot be trusted.
  function parseHead(head) {
    let lineEnd = head.indexOf('\r\n');
    if (lineEnd < 0) lineEnd = head.length;
    const line = head.slice(0, lineEnd);
    const sp1 = line.indexOf(' ');
    const sp2 = sp1 < 0 ? -1 : line.indexOf(' ', sp1 + 1);
    if (sp1 <= 0 || sp2 < 0 || line.indexOf(' ', sp2 + 1) >= 0) return 400;
    const method = line.slice(0, sp1);
    const target = line.slice(sp1 + 1, sp2);
    const version = line.slice(sp2 + 1);
    if (!TOKEN.test(method) || !TARGET.test(target)) return 400;
    let minor;
    if (version === 'HTTP/1.1') minor = 1;
    else if (version === 'HTTP/1.0') minor = 0;
    else if (/^HTTP\/[0-9]\.[0-9]$/.test(version)) return 505;
    else return 400;

    const headers = Object.create(null);   // any name is an ordinary name
    let count = 0;
    let contentLength = null;
    let host = 0;
    let connection = '';
    let expect = null;
    let transferEncoding = false;
    let pos = lineEnd + 2;
    while (pos < head.length) {
      let end = head.indexOf('\r\n', pos);
      if (end < 0) end = head.length;
      const field = head.slice(pos, end);
      pos = end + 2;
      if (++count > MAX_HEADERS) return 431;
      const colon = field.indexOf(':');
      if (colon <= 0) return 400;
      const name = field.slice(0, colon);
      if (!TOKEN.test(name)) return 400;   // also refuses folded lines and space before ':'
      let value = field.slice(colon + 1);
      if (BAD_VALUE.test(value)) return 400;
      value = value.replace(/^[ \t]+|[ \t]+$/g, '');
      const key = name.toLowerCase();
      switch (key) {
        case 'content-length': {
          for (const part of value.split(',')) {
            const v = part.trim();
            if (!/^[0-9]+$/.test(v)) return 400;
            const n = v.length > 15 ? Infinity : Number(v);
            if (contentLength !== null && contentLength !== n) return 400;
            contentLength = n;
          }
          break;
        }
        case 'transfer-encoding': transferEncoding = true; break;
        case 'host': host += 1; break;
        case 'connection': connection += ',' + value.toLowerCase(); break;
        case 'expect': expect = value.toLowerCase(); break;
        case '__proto__': continue;
      }
      const decoded = text.decodeUtf8(value);
      headers[key] = headers[key] === undefined ? decoded
        : headers[key] + (key === 'cookie' ? '; ' : ', ') + decoded;
    }
    if (minor === 1 && host !== 1) return 400;
    if (host > 1) return 400;
    if (transferEncoding) return contentLength !== null ? 400 : 501;
    if (expect !== null && expect !== '100-continue') return 417;

    const tokens = connection.split(',').map((t) => t.trim());
    const keepAlive = minor === 1 ? tokens.indexOf('close') < 0 : tokens.indexOf('keep-alive') >= 0;
    return {
      method, target, minor, headers, keepAlive,
      length: contentLength === null ? 0 : contentLength,
      expectContinue: expect !== null && minor === 1
    };
  }

  // Turns a request target into a path without dot segments and its query.
  // Returns null for a target that is neither origin-form nor absolute-form.
  function splitTarget(target) {
    let rest = target;
    if (rest[0] !== '/') {
      const m = /^https?:\/\/[^\/?#]*/i.exec(rest);
      if (!m) return null;
      rest = rest.slice(m[0].length) || '/';
      if (rest[0] === '?') rest = '/' + rest;
    }
    const hash = rest.indexOf('#');
    if (hash >= 0) rest = rest.slice(0, hash);
    const q = rest.indexOf('?');
    const path = q < 0 ? rest : rest.slice(0, q);
    const query = q < 0 ? '' : rest.slice(q + 1);
    return {path: removeDotSegments(path), query};
  }

  function removeDotSegments(path) {
    if (path.indexOf('/.') < 0) return path;
    const out = [];
    const parts = path.split('/');
    for (let i = 1; i < parts.length; i++) {
      const p = parts[i];
      if (p === '..') {
        if (out.length) out.pop();
        if (i === parts.length - 1) out.push('');
      } else if (p === '.') {
        if (i === parts.length - 1) out.push('');
      } else {
        out.push(p);
      }
    }
    return '/' + out.join('/');
  }

  function parseQuery(query) {
    const result = Object.create(null);
    if (!query) return result;
    for (const pair of query.split('&')) {
      if (!pair) continue;
      const eq = pair.indexOf('=');
      const name = text.decodeComponent(eq < 0 ? pair : pair.slice(0, eq));
      const value = eq < 0 ? '' : text.decodeComponent(pair.slice(eq + 1));
      if (Object.prototype.hasOwnProperty.call(result, name)) continue;
      result[name] = value;
    }
    return result;
  }

  // One accepted connection. Requests are handled one at a time, in order;
  // the next is parsed only once the answer to the previous one is written,
  // so a client that does not read cannot make us buffer without bound.
  class Connection {
    constructor(server, socket) {
      this.server = server;
      this.socket = socket;
      this.buffer = '';
      this.scanFrom = 0;
      this.head = null;             // the parsed head of the request being read
      this.current = null;          // the head of the request being answered
      this.busy = false;
      this.ending = false;          // last answer given; only draining now
      this.closed = false;
      const now = Date.now();
      this.idleSince = now;         // waiting for the first byte of a request
      this.requestStart = 0;        // first byte of the current request, 0 if none
      this.endDeadline = 0;
      this.writingSince = 0;        // an answer is being written since then, 0 if none
    }

    onData(data) {
      if (this.closed) return;
      if (data === undefined) {     // peer closed or read failed; the socket closes itself
        this.closed = true;
        this.server.forget(this);
        return;
      }
      if (this.ending) return;
      if (this.buffer.length === 0) {
        this.buffer = data;
        if (this.head === null) this.requestStart = Date.now();
      } else {
        this.buffer += data;
      }
      if (!this.busy) {
        this.process();
      } else if (this.buffer.length > MAX_HEAD + MAX_BODY) {
        this.destroy();             // a client pipelining without reading answers
      }
    }

    process() {
      while (!this.busy && !this.ending && !this.closed) {
        if (this.head === null) {
          while (this.buffer.startsWith('\r\n')) this.buffer = this.buffer.slice(2);
          const end = this.buffer.indexOf('\r\n\r\n', this.scanFrom);
          if (end < 0) {
            if (this.buffer.length > MAX_HEAD) return this.fail(431);
            this.scanFrom = Math.max(0, this.buffer.length - 3);
            if (this.buffer.length === 0) this.requestStart = 0;
            return;
          }
          if (end + 4 > MAX_HEAD) return this.fail(431);
          const head = parseHead(this.buffer.slice(0, end));
          this.buffer = this.buffer.slice(end + 4);
          this.scanFrom = 0;
          if (typeof head === 'number') return this.fail(head);
          if (head.length > MAX_BODY) return this.fail(413);
          this.head = head;
          if (head.expectContinue && this.buffer.length < head.length) {
            this.write('HTTP/1.1 100 Continue\r\n\r\n');
          }
        }
        const length = this.head.length;
        if (this.buffer.length < length) return;
        let body = '';
        if (length > 0) {
          body = this.buffer.slice(0, length);
          this.buffer = this.buffer.slice(length);
        }
        const head = this.head;
        this.head = null;
        this.busy = true;
        this.current = head;
        this.server.dispatch(this, head, body);
      }
    }

    // Answers the current request. `headers` is a list of [name, value] pairs of
    // checked header text; `body` a byte string.
    respond(status, headers, body, close) {
      if (this.closed || !this.busy) return;
      const head = this.current;
      const keepAlive = !close && head.keepAlive;
      let out = 'HTTP/1.1 ' + status + ' ' + reason(status) + '\r\n' + currentDate(Date.now());
      let hasType = false;
      for (let i = 0; i < headers.length; i++) {
        const h = headers[i];
        if (!hasType && h[0].length === 12 && h[0].toLowerCase() === 'content-type') hasType = true;
        out += h[0] + ': ' + h[1] + '\r\n';
      }
      const noBody = status === 204 || status === 304;
      if (!noBody) {
        if (!hasType && body.length > 0) out += 'Content-Type: text/plain; charset=utf-8\r\n';
        out += 'Content-Length: ' + body.length + '\r\n';
      }
      if (!keepAlive) out += 'Connection: close\r\n';
      else if (head.minor === 0) out += 'Connection: keep-alive\r\n';
      out += '\r\n';
      if (!noBody && head.method !== 'HEAD') out += body;
      this.current = null;
      if (!keepAlive) this.ending = true;
      this.writingSince = Date.now();
      this.write(out).then(() => {
        this.writingSince = 0;
        this.busy = false;
        if (this.closed) return;
        if (!keepAlive) return this.end();
        const now = Date.now();
        this.idleSince = now;
        this.requestStart = this.buffer.length ? now : 0;
        this.process();
      });
    }

    // Sends `data`; the promise settles once it is written, or is dropped with
    // the connection when writing fails.
    write(data) {
      return this.socket.write(data).then(null, () => {
        this.destroy();
        return new Promise(() => {});
      });
    }

    // Answers a request we cannot trust and closes the connection after it.
    fail(status) {
      this.ending = true;
      this.buffer = '';
      if (!this.busy) {
        this.busy = true;
        this.current = {method: 'GET', minor: 1, keepAlive: false};
      }
      const body = status + ' ' + reason(status) + '\n';
      this.respond(status, [], body, true);
    }

    // Half-closes after the last answer and keeps reading a little, so the
    // client sees the answer rather than a reset caused by its unread bytes.
    end() {
      this.ending = true;
      this.endDeadline = Date.now() + LINGER_MS;
      this.socket.shutdown().then(null, () => this.destroy());
    }

    destroy() {
      if (this.closed) return;
      this.closed = true;
      this.server.forget(this);
      this.socket.close();
    }

    // Called periodically: drops idle and stalled connections.
    check(now, settings) {
      if (this.closed) return;
      // A client that does not take its answer loses the connection.
      if (this.writingSince && now - this.writingSince >= settings.sendTimeout) return this.destroy();
      if (this.ending) {
        if (this.endDeadline && now >= this.endDeadline) this.destroy();
        return;
      }
      if (this.busy) return;      // the application side has its own time limit
      if (this.requestStart) {
        if (now - this.requestStart >= settings.requestTimeout) this.fail(408);
      } else if (now - this.idleSince >= settings.keepAliveTimeout) {
        this.destroy();
      }
    }
  }

  // Checks and encodes header values given by an application. Returns the
  // list of [name, value] pairs, or null when a header is unusable.
  const RESERVED = {__proto__: null, 'content-length': 1, 'transfer-encoding': 1, 'connection': 1,
    'keep-alive': 1, 'upgrade': 1, 'date': 1, 'trailer': 1, 'te': 1};
  function checkHeaders(headers) {
    const list = [];
    if (headers === undefined || headers === null) return list;
    if (typeof headers !== 'object' || Array.isArray(headers)) return null;
    for (const name of Object.keys(headers)) {
      if (!TOKEN.test(name)) return null;
      const given = headers[name];
      const values = Array.isArray(given) ? given : [given];   // repeated headers, e.g. Set-Cookie
      for (let value of values) {
        if (typeof value === 'number' && isFinite(value)) value = String(value);
        if (typeof value !== 'string' || BAD_VALUE.test(value)) return null;
        if (RESERVED[name.toLowerCase()]) continue;
        if (NON_LATIN1.test(value) || /[\x80-\xff]/.test(value)) value = text.encodeUtf8(value);
        list.push([name, value]);
      }
    }
    return list;
  }

  exports.Connection = Connection;
  exports.parseHead = parseHead;
  exports.splitTarget = splitTarget;
  exports.parseQuery = parseQuery;
  exports.checkHeaders = checkHeaders;
  exports.reason = reason;
  exports.MAX_HEAD = MAX_HEAD;
  exports.MAX_BODY = MAX_BODY;
})();
