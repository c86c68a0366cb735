// HTTP/1.1 server side: request parsing, keep-alive, limits and timeouts.
// Sockets deliver byte strings; everything here works on those. Response
// bodies may also be Uint8Arrays, or sources read piece by piece.
(function () {
  'use strict';
  const text = require('text');
  const chunked = require('chunked');

  const MAX_HEAD = 64 * 1024;        // request line and headers
  const MAX_BODY = 1024 * 1024;
  const MAX_HEADERS = 200;
  const MAX_TARGET = 8 * 1024;
  const LINGER_MS = 2000;            // reading after our last answer, before closing
  const SEPARATE_BODY = 16384;       // string bodies this long are written apart from the head,
                                     // so that bytes read from a file are not copied again
  // Request bodies the host holds at once, from their head until their
  // answer, over every connection (a chunked body counts MAX_BODY): a
  // request whose body would pass it is answered 503 at once, unread, so
  // that no crowd of uploads can take the host's memory.
  const MAX_HELD_BODIES = 64 * 1024 * 1024;
  let heldBodies = 0;

  const TOKEN = /^[!#$%&'*+\-.^_`|~0-9A-Za-z]+$/;
  const TARGET = /^[\x21-\x7e]+$/;
  const BAD_VALUE = /[\x00-\x08\x0a-\x1f\x7f]/;
  const NON_LATIN1 = /[^\x00-\xff]/;
  // A line ends with CRLF or a bare LF; the head ends with an empty line.
  const HEAD_END = /\r?\n\r?\n/g;
  const LEADING_BLANK = /^(?:\r?\n)+/;
  // uri-host [":" port]: an IP literal in brackets or a registered name
  // (which also covers IPv4 addresses); empty is allowed.
  const HOST = /^(?:\[(?:[0-9A-Fa-f:.]+|v[0-9A-Fa-f]+\.[\w\-.~!$&'()*+,;=:]+)\]|(?:[\w\-.~!$&'()*+,;=]|%[0-9A-Fa-f]{2})*)(?::[0-9]*)?$/;

  const REASONS = {
    100: 'Continue', 200: 'OK', 201: 'Created', 202: 'Accepted', 204: 'No Content',
    206: 'Partial Content',
    301: 'Moved Permanently', 302: 'Found', 303: 'See Other', 304: 'Not Modified',
    307: 'Temporary Redirect', 308: 'Permanent Redirect',
    400: 'Bad Request', 401: 'Unauthorized', 403: 'Forbidden', 404: 'Not Found',
    405: 'Method Not Allowed', 408: 'Request Timeout', 409: 'Conflict', 410: 'Gone',
    411: 'Length Required', 413: 'Content Too Large', 415: 'Unsupported Media Type',
    416: 'Range Not Satisfiable',
    417: 'Expectation Failed', 422: 'Unprocessable Content', 429: 'Too Many Requests',
    431: 'Request Header Fields Too Large',
    500: 'Internal Server Error', 501: 'Not Implemented', 502: 'Bad Gateway',
    503: 'Service Unavailable', 504: 'Gateway Timeout', 505: 'HTTP Version Not Supported'
  };

  // Maps of names taken from a request: nothing is inherited, so any name
  // (even 'constructor' or '__proto__') is an ordinary name. Unlike
  // Object.create(null), instances keep the engine's fast property layout,
  // which the parser's stores and the codec's reads are many times quicker on.
  function NameMap() {}
  NameMap.prototype = Object.freeze(Object.create(null));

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
    // A line ends at LF, a CR before it dropped (CRLF or a bare LF).
    let lineEnd = head.indexOf('\n');
    if (lineEnd < 0) lineEnd = head.length;
    const line = head.slice(0, lineEnd < head.length && lineEnd > 0 &&
      head.charCodeAt(lineEnd - 1) === 13 ? lineEnd - 1 : lineEnd);
    const sp1 = line.indexOf(' ');
    const sp2 = sp1 < 0 ? -1 : line.indexOf(' ', sp1 + 1);
    if (sp1 <= 0 || sp2 < 0 || line.indexOf(' ', sp2 + 1) >= 0) return 400;
    const method = line.slice(0, sp1);
    const target = line.slice(sp1 + 1, sp2);
    const version = line.slice(sp2 + 1);
    if (target.length > MAX_TARGET) return 414;
    if (!TOKEN.test(method) || !TARGET.test(target)) return 400;
    // The asterisk form belongs to OPTIONS alone.
    if (target === '*' && method !== 'OPTIONS') return 400;
    let minor;
    if (version === 'HTTP/1.0') minor = 0;
    else if (/^HTTP\/1\.[1-9]$/.test(version)) minor = 1;   // a later 1.x is served as 1.1
    else if (/^HTTP\/[0-9]\.[0-9]$/.test(version)) return 505;
    else return 400;

    const headers = new NameMap();   // any name is an ordinary name
    let count = 0;
    let contentLength = null;
    let host = 0;
    let connection = '';
    let expect = null;
    let transferEncoding = null;
    let pos = lineEnd + 1;
    while (pos <= head.length) {
      let end = head.indexOf('\n', pos);
      const cr = end > pos && head.charCodeAt(end - 1) === 13;
      if (end < 0) end = head.length;
      const field = head.slice(pos, cr ? end - 1 : end);
      pos = end + 1;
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
        case 'transfer-encoding':
          transferEncoding = transferEncoding === null ? value : transferEncoding + ',' + value;
          break;
        case 'host':
          if (!HOST.test(value)) return 400;
          host += 1;
          break;
        case 'connection': connection += ',' + value.toLowerCase(); break;
        case 'expect': expect = value.toLowerCase(); break;
      }
      const decoded = text.decodeUtf8(value);
      headers[key] = headers[key] === undefined ? decoded
        : headers[key] + (key === 'cookie' ? '; ' : ', ') + decoded;
    }
    if (minor === 1 && host !== 1) return 400;
    if (host > 1) return 400;
    let chunkedBody = false;
    if (transferEncoding !== null) {
      // With a length as well, or in HTTP/1.0, the framing is faulty.
      if (contentLength !== null || minor === 0) return 400;
      const coding = transferCoding(transferEncoding);
      if (coding !== 'chunked') return coding;
      chunkedBody = true;
    }
    if (expect !== null && expect !== '100-continue') return 417;

    const tokens = connection.split(',').map((t) => t.trim());
    const keepAlive = minor === 1 ? tokens.indexOf('close') < 0 : tokens.indexOf('keep-alive') >= 0;
    return {
      method, target, minor, headers, keepAlive,
      length: contentLength === null ? 0 : contentLength,
      chunked: chunkedBody,
      expectContinue: expect !== null && minor === 1
    };
  }

  // Whether the request line at the start of buffer, complete or not, has a
  // target longer than MAX_TARGET.
  function targetTooLong(buffer) {
    const sp1 = buffer.indexOf(' ');
    if (sp1 <= 0) return false;
    const lf = buffer.indexOf('\n');
    const line = lf < 0 ? buffer.length : lf;
    if (sp1 > line) return false;
    let sp2 = buffer.indexOf(' ', sp1 + 1);
    if (sp2 < 0 || sp2 > line) sp2 = line;
    return sp2 - sp1 - 1 > MAX_TARGET;
  }

  // Judges a Transfer-Encoding list: 'chunked' when that is the only coding;
  // 400 when chunked is not the last coding (or comes twice) or the list is
  // malformed, since the body's end cannot be found; 501 for other codings
  // before a final chunked, which are valid but not supported.
  function transferCoding(list) {
    const codings = [];
    for (const element of list.split(',')) {
      const item = element.trim();
      if (item === '') continue;
      const name = item.split(';')[0].trim().toLowerCase();
      if (!TOKEN.test(name)) return 400;
      codings.push(name);
    }
    const times = codings.filter((c) => c === 'chunked').length;
    if (codings.length === 0 || codings[codings.length - 1] !== 'chunked' || times > 1) return 400;
    return codings.length === 1 ? 'chunked' : 501;
  }

  // Turns a request target into a path without dot segments and its query.
  // Returns null for a target that is neither origin-form nor absolute-form.
  function splitTarget(target) {
    let rest = target;
    if (rest[0] !== '/') {
      const m = /^https?:\/\/[^/?#]*/i.exec(rest);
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
    const result = new NameMap();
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
      this.chunks = null;           // its ChunkedReader, for a chunked body
      this.source = null;           // a body being sent piece by piece
      this.current = null;          // the head of the request being answered
      this.busy = false;
      this.ending = false;          // last answer given; only draining now
      this.closed = false;
      const now = Date.now();
      this.idleSince = now;         // waiting for the first byte of a request
      this.requestStart = 0;        // first byte of the current request, 0 if none
      this.endDeadline = 0;
      this.writingSince = 0;        // an answer is being written since then, 0 if none
      this.draining = false;        // the host stops: close after the current answer
      this.held = 0;                // bytes this request counts in heldBodies
      this.client = socket.peerName || '';
      this.clientPort = socket.peerPort || 0;
    }

    onData(data) {
      if (this.closed) return;
      if (data === undefined) {     // peer closed or read failed; the socket closes itself
        if (this.source) {
          this.source.close();
          this.source = null;
        }
        this.closed = true;
        this.release();
        this.server.forget(this);
        return;
      }
      this.server.received(data.length);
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
          const blank = LEADING_BLANK.exec(this.buffer);
          if (blank) this.buffer = this.buffer.slice(blank[0].length);
          HEAD_END.lastIndex = this.scanFrom;
          const found = HEAD_END.exec(this.buffer);
          if (found === null) {
            if (this.buffer.length > MAX_TARGET && targetTooLong(this.buffer)) return this.fail(414);
            if (this.buffer.length > MAX_HEAD) return this.fail(431);
            this.scanFrom = Math.max(0, this.buffer.length - 3);
            if (this.buffer.length === 0) this.requestStart = 0;
            return;
          }
          const end = found.index;
          if (end + found[0].length > MAX_HEAD) return this.fail(targetTooLong(this.buffer) ? 414 : 431);
          const head = parseHead(this.buffer.slice(0, end));
          this.buffer = this.buffer.slice(end + found[0].length);
          this.scanFrom = 0;
          if (typeof head === 'number') return this.fail(head);
          if (head.length > MAX_BODY) return this.fail(413);
          head.size = end + found[0].length;     // bytes of the head, for the apps' batches
          const body = head.chunked ? MAX_BODY : head.length;
          if (heldBodies + body > MAX_HELD_BODIES) {
            this.busy = true;
            this.current = head;
            head.received = Date.now();
            return this.fail(503);
          }
          heldBodies += body;
          this.held = body;
          this.head = head;
          if (head.chunked) this.chunks = new chunked.ChunkedReader(MAX_BODY);
          if (head.expectContinue &&
              (head.chunked ? this.buffer.length === 0 : this.buffer.length < head.length)) {
            this.write('HTTP/1.1 100 Continue\r\n\r\n');
          }
        }
        let body = '';
        if (this.chunks !== null) {
          const used = this.chunks.read(this.buffer);
          if (used > 0) this.buffer = this.buffer.slice(used);
          if (this.chunks.status) return this.fail(this.chunks.status);
          if (!this.chunks.done) return;
          body = this.chunks.body;
          this.chunks = null;
        } else {
          const length = this.head.length;
          if (this.buffer.length < length) return;
          if (length > 0) {
            body = this.buffer.slice(0, length);
            this.buffer = this.buffer.slice(length);
          }
        }
        const head = this.head;
        this.head = null;
        this.busy = true;
        this.current = head;
        head.received = Date.now();
        this.server.dispatch(this, head, body);
      }
    }

    // Answers the current request. `headers` is a list of [name, value] pairs of
    // checked header text; `body` a byte string, a Uint8Array, or a source of
    // pieces: {length, read(offset) -> byte string, close()}, read one piece
    // at a time as the previous one has been written and closed in any case.
    respond(status, headers, body, close) {
      this.release();
      const source = typeof body === 'object' && !(body instanceof Uint8Array) ? body : null;
      if (this.closed || !this.busy) {
        if (source) source.close();
        return;
      }
      const head = this.current;
      const keepAlive = !close && head.keepAlive && !this.draining;
      const now = Date.now();
      let out = 'HTTP/1.1 ' + status + ' ' + reason(status) + '\r\n' + currentDate(now);
      let hasType = false;
      for (let i = 0; i < headers.length; i++) {
        const h = headers[i];
        if (!hasType && h[0].length === 12 && h[0].toLowerCase() === 'content-type') hasType = true;
        out += h[0] + ': ' + h[1] + '\r\n';
      }
      const noBody = status === 204 || status === 304;
      if (!noBody) {
        if (!hasType && body.length > 0) {
          out += typeof body === 'string' ? 'Content-Type: text/plain; charset=utf-8\r\n'
            : 'Content-Type: application/octet-stream\r\n';
        }
        out += 'Content-Length: ' + body.length + '\r\n';
      }
      if (this.server.fixedHeaders) out += this.server.fixedHeaders;
      if (!keepAlive) out += 'Connection: close\r\n';
      else if (head.minor === 0) out += 'Connection: keep-alive\r\n';
      out += '\r\n';
      const withBody = !noBody && head.method !== 'HEAD' && body.length > 0;
      this.server.answered(this, head, status, out.length + (withBody ? body.length : 0), now);
      this.current = null;
      if (!keepAlive) this.ending = true;
      this.writingSince = now;
      let written;
      if (!withBody) {
        if (source) source.close();
        written = this.write(out);
      } else if (source) {
        this.write(out);
        written = this.pump(source, 0);
      } else if (typeof body === 'string' && body.length < SEPARATE_BODY) {
        written = this.write(out + body);
      } else {
        this.write(out);
        written = this.write(body);
      }
      written.then(() => {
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

    // Writes a source's pieces from offset on, each once the one before is
    // written, so that only one piece is held at a time.
    pump(source, offset) {
      if (this.closed) {
        source.close();
        return new Promise(() => {});
      }
      this.source = source;
      if (offset >= source.length) {
        this.source = null;
        source.close();
        return Promise.resolve();
      }
      const piece = source.read(offset);
      if (typeof piece !== 'string' || piece.length === 0) {
        this.destroy();               // the file went away or shrank: the answer cannot be finished
        return new Promise(() => {});
      }
      // Each piece taken restarts the send timeout: a long answer to a
      // client that keeps reading is not cut.
      return this.write(piece).then(() => {
        if (this.writingSince) this.writingSince = Date.now();
        return this.pump(source, offset + piece.length);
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
      this.chunks = null;
      if (!this.busy) {
        this.busy = true;
        this.current = {method: 'GET', minor: 1, keepAlive: false};
      }
      const body = status + ' ' + reason(status) + '\n';
      this.respond(status, status === 503 ? [['Retry-After', '1']] : [], body, true);
    }

    // The request's body no longer counts in heldBodies.
    release() {
      heldBodies -= this.held;
      this.held = 0;
    }

    // Half-closes after the last answer and keeps reading a little, so the
    // client sees the answer rather than a reset caused by its unread bytes.
    end() {
      this.ending = true;
      this.endDeadline = Date.now() + LINGER_MS;
      this.socket.shutdown().then(null, () => this.destroy());
    }

    // The host stops: an idle connection closes now, a busy one after its
    // answer (which says Connection: close). A request still arriving is
    // read and answered first.
    drain() {
      this.draining = true;
      if (!this.busy && !this.ending && this.buffer.length === 0 && this.head === null) this.destroy();
    }

    destroy() {
      this.release();
      if (this.source) {
        this.source.close();
        this.source = null;
      }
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
