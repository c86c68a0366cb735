// Static files: GET and HEAD requests for files in an app's public/ folder
// are answered here, before the app sees them. Conditional requests
// (ETag / If-None-Match, Last-Modified / If-Modified-Since) and single byte
// ranges are understood; files larger than one piece are sent piece by
// piece, never held whole. Nothing outside public/ is ever served: a path
// is taken apart into decoded segments, each of which must be a plain name
// (no '.', '..', hidden names, slashes, backslashes or NUL), the real path
// of public/ (which may be a link) must lie inside the real path of the
// app's folder, and the file's real path, with every symbolic link
// resolved, inside the real path of public/. Directories are never listed.
// A file that is there but cannot be opened is the host's fault, never
// the app's to answer: 503 while the process is out of descriptors, else
// 500.
(function () {
  'use strict';
  const text = require('text');

  const PIECE = 1024 * 1024;       // bytes read and written at a time
  // openFile's failures (negative libuv codes) that mean there is no file
  // to serve: not found, a part of the path no folder, no regular file.
  const NO_FILE = new Set([-2, -20, -22]);
  const OUT_OF_DESCRIPTORS = new Set([-23, -24]);   // ENFILE, EMFILE

  const TYPES = {
    __proto__: null,
    html: 'text/html; charset=utf-8', htm: 'text/html; charset=utf-8',
    css: 'text/css; charset=utf-8', js: 'text/javascript; charset=utf-8',
    mjs: 'text/javascript; charset=utf-8', json: 'application/json',
    map: 'application/json', txt: 'text/plain; charset=utf-8', csv: 'text/csv; charset=utf-8',
    xml: 'application/xml', svg: 'image/svg+xml', png: 'image/png', jpg: 'image/jpeg',
    jpeg: 'image/jpeg', gif: 'image/gif', webp: 'image/webp', avif: 'image/avif',
    ico: 'image/x-icon', bmp: 'image/bmp', woff: 'font/woff', woff2: 'font/woff2',
    ttf: 'font/ttf', otf: 'font/otf', wasm: 'application/wasm', pdf: 'application/pdf',
    mp3: 'audio/mpeg', ogg: 'audio/ogg', wav: 'audio/wav', mp4: 'video/mp4',
    webm: 'video/webm', zip: 'application/zip', gz: 'application/gzip'
  };

  function contentType(name) {
    const dot = name.lastIndexOf('.');
    const type = dot < 0 ? undefined : TYPES[name.slice(dot + 1).toLowerCase()];
    return type || 'application/octet-stream';
  }

  // The decoded segments of a request path ('/a/b%20c.css' -> ['a', 'b c.css']),
  // or null when it names no plain file inside the folder.
  function segments(path) {
    const parts = path.split('/');
    if (parts[0] !== '' || parts.length < 2) return null;
    const out = [];
    for (let i = 1; i < parts.length; i++) {
      let part = parts[i];
      if (part.indexOf('%') >= 0) {
        if (/%(?![0-9A-Fa-f]{2})/.test(part)) return null;
        part = text.decodeUtf8(part.replace(/%([0-9A-Fa-f]{2})/g,
          (m, hex) => String.fromCharCode(parseInt(hex, 16))));
      }
      if (part === '' || part[0] === '.' || /[/\\\x00\ufffd]/.test(part)) return null;
      out.push(part);
    }
    return out;
  }

  function etagOf(file) {
    return '"' + file.size.toString(16) + '-' + Math.floor(file.modified).toString(16) + '"';
  }

  // If-None-Match: a list of entity tags, or '*'; compared weakly.
  function noneMatch(header, etag) {
    if (header.trim() === '*') return true;
    const bare = (t) => t.trim().replace(/^W\//, '');
    return header.split(',').some((t) => bare(t) === etag);
  }

  // The one range of a Range header, as [first, last] within size; null to
  // serve the whole file (no usable range: other units, several ranges,
  // bad syntax); 'unsatisfiable' when the range lies outside the file.
  function parseRange(header, size) {
    const m = /^bytes=[ \t]*([0-9]*)-([0-9]*)[ \t]*$/.exec(header);
    if (!m || (m[1] === '' && m[2] === '')) return null;
    if (m[1] === '') {
      const suffix = Number(m[2]);
      if (suffix === 0) return 'unsatisfiable';
      return size === 0 ? 'unsatisfiable' : [Math.max(0, size - suffix), size - 1];
    }
    const first = Number(m[1]);
    const last = m[2] === '' ? size - 1 : Math.min(Number(m[2]), size - 1);
    if (m[2] !== '' && Number(m[2]) < first) return null;
    if (first >= size) return 'unsatisfiable';
    return [first, last];
  }

  // A response body for [start, start + length) of an open file: the bytes
  // themselves when they fit one piece, else a source read piece by piece.
  // Either way the descriptor is closed once nothing more is read.
  function fileBody(fd, start, length) {
    let open = true;
    const close = () => {
      if (open) File.closeFile(fd);
      open = false;
    };
    if (length <= PIECE) {
      const bytes = length === 0 ? '' : File.readAt(fd, start, length);
      close();
      return typeof bytes === 'string' && bytes.length === length ? bytes : null;
    }
    return {
      length,
      read(offset) {
        if (!open) return undefined;
        return File.readAt(fd, start + offset, Math.min(PIECE, length - offset));
      },
      close
    };
  }

  // Serves `path` (the request path inside the app) from the public/ folder
  // of the app's folder `appFolder` when it names a file there; false when
  // it does not, for the app to answer. `respond(status, headers, body)`
  // answers the request.
  function serve(appFolder, method, path, requestHeaders, cacheControl, respond) {
    if (method !== 'GET' && method !== 'HEAD') return false;
    const names = segments(path);
    if (names === null) return false;
    const folder = appFolder + '/public';
    const root = File.realPath(folder);
    if (root === undefined) return false;
    const appRoot = File.realPath(appFolder);
    if (appRoot === undefined || !root.startsWith(appRoot === '/' ? '/' : appRoot + '/')) return false;
    const real = File.realPath(folder + '/' + names.join('/'));
    if (real === undefined || !real.startsWith(root + '/')) return false;
    const file = File.openFile(real, {errors: true});
    if (typeof file === 'number') {
      if (NO_FILE.has(file)) return false;       // a directory, a device, gone meanwhile
      if (OUT_OF_DESCRIPTORS.has(file)) {
        respond(503, [['Retry-After', '1']], '503 Service Unavailable\n');
      } else {
        respond(500, [], '500 Internal Server Error\n');
      }
      return true;
    }
    const etag = etagOf(file);
    const modified = new Date(Math.floor(file.modified / 1000) * 1000);
    const headers = [['ETag', etag], ['Last-Modified', modified.toUTCString()],
      ['Cache-Control', cacheControl], ['Accept-Ranges', 'bytes']];
    const inm = requestHeaders['if-none-match'];
    const ims = requestHeaders['if-modified-since'];
    let fresh = false;
    if (inm !== undefined) {
      fresh = noneMatch(inm, etag);
    } else if (ims !== undefined) {
      const since = Date.parse(ims);
      fresh = !isNaN(since) && modified.getTime() <= since;
    }
    if (fresh) {
      File.closeFile(file.fd);
      respond(304, headers, '');
      return true;
    }
    headers.push(['Content-Type', contentType(names[names.length - 1])],
      ['X-Content-Type-Options', 'nosniff']);
    let start = 0;
    let length = file.size;
    let status = 200;
    const rangeHeader = requestHeaders['range'];
    const ifRange = requestHeaders['if-range'];
    if (method === 'GET' && rangeHeader !== undefined &&
        (ifRange === undefined || ifRange === etag || ifRange === modified.toUTCString())) {
      const range = parseRange(rangeHeader, file.size);
      if (range === 'unsatisfiable') {
        File.closeFile(file.fd);
        headers.push(['Content-Range', 'bytes */' + file.size]);
        respond(416, headers, '416 Range Not Satisfiable\n');
        return true;
      }
      if (range !== null) {
        status = 206;
        start = range[0];
        length = range[1] - range[0] + 1;
        headers.push(['Content-Range', 'bytes ' + range[0] + '-' + range[1] + '/' + file.size]);
      }
    }
    if (method === 'HEAD') {
      File.closeFile(file.fd);
      // The length the answer would have, without reading anything.
      respond(status, headers, {length, read() {}, close() {}});
      return true;
    }
    const body = fileBody(file.fd, start, length);
    if (body === null) {
      respond(500, [], '500 Internal Server Error\n');
      return true;
    }
    respond(status, headers, body);
    return true;
  }

  exports.serve = serve;
  exports.contentType = contentType;
})();
