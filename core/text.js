// Text helpers. Socket data and store values are byte strings (one char per
// byte); these convert between them and ordinary script strings as UTF-8.
(function () {
  'use strict';
  const NON_ASCII = /[^\x00-\x7f]/;
  const LONE_SURROGATE = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g;

  // String to its UTF-8 bytes, one char per byte. Lone surrogates become U+FFFD.
  function encodeUtf8(s) {
    if (!NON_ASCII.test(s)) return s;
    try {
      return unescape(encodeURIComponent(s));
    } catch {
      return unescape(encodeURIComponent(s.replace(LONE_SURROGATE, '\ufffd')));
    }
  }

  // Byte string to text. Malformed sequences become U+FFFD instead of failing.
  function decodeUtf8(b) {
    if (!NON_ASCII.test(b)) return b;
    try {
      return decodeURIComponent(escape(b));
    } catch {
      return decodeLenient(b);
    }
  }

  function decodeLenient(b) {
    let out = '';
    const n = b.length;
    let i = 0;
    while (i < n) {
      const c = b.charCodeAt(i);
      if (c < 0x80) { out += b[i]; i += 1; continue; }
      let need, min, cp;
      if (c >= 0xc2 && c <= 0xdf) { need = 1; cp = c & 0x1f; min = 0x80; }
      else if (c >= 0xe0 && c <= 0xef) { need = 2; cp = c & 0x0f; min = 0x800; }
      else if (c >= 0xf0 && c <= 0xf4) { need = 3; cp = c & 0x07; min = 0x10000; }
      else { out += '\ufffd'; i += 1; continue; }
      let j = 1;
      for (; j <= need && i + j < n; j++) {
        const d = b.charCodeAt(i + j);
        if ((d & 0xc0) !== 0x80) break;
        cp = (cp << 6) | (d & 0x3f);
      }
      if (j <= need || cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
        out += '\ufffd';
        i += Math.max(1, j);
        continue;
      }
      out += String.fromCodePoint(cp);
      i += need + 1;
    }
    return out;
  }

  // Form and query components: '+' is a space, %XX a byte, the bytes UTF-8.
  function decodeComponent(s) {
    if (s.indexOf('%') < 0 && s.indexOf('+') < 0) return decodeUtf8(s);
    const bytes = s.replace(/\+/g, ' ').replace(/%([0-9A-Fa-f]{2})/g,
      (m, hex) => String.fromCharCode(parseInt(hex, 16)));
    return decodeUtf8(bytes);
  }

  // Byte string to a Uint8Array of the same bytes.
  function toBytes(b) {
    const bytes = new Uint8Array(b.length);
    for (let i = 0; i < b.length; i++) bytes[i] = b.charCodeAt(i);
    return bytes;
  }

  // Characters that would let a line of the log pass for another or steer
  // a terminal: C0 controls, DEL, C1 controls, the line and paragraph
  // separators and the bidirectional controls. Every line the host writes
  // goes through escapeLine, whoever gave its text.
  const UNSAFE = /[\x00-\x1f\x7f-\x9f\u061c\u200e\u200f\u2028\u2029\u202a-\u202e\u2066-\u2069]/;
  const UNSAFE_ALL = new RegExp(UNSAFE.source, 'g');
  const SHORT = {__proto__: null, '\n': '\\n', '\r': '\\r', '\t': '\\t'};

  // The unsafe characters as escapes (\n, \r, \t, else \uXXXX).
  function escapeLine(s) {
    if (!UNSAFE.test(s)) return s;
    return s.replace(UNSAFE_ALL, (c) => SHORT[c] || '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0'));
  }

  // A line as the bytes the log is given (one char per byte): escaped, then
  // UTF-8, so that no byte that is not UTF-8 (a Latin-1 character written
  // as its own byte, a lone surrogate) ever reaches the log.
  function lineBytes(s) {
    return encodeUtf8(escapeLine(s));
  }

  function escapeHtml(s) {
    return String(s).replace(/[&<>"']/g, (c) => ({
      '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;'
    })[c]);
  }

  exports.encodeUtf8 = encodeUtf8;
  exports.decodeUtf8 = decodeUtf8;
  exports.decodeComponent = decodeComponent;
  exports.escapeHtml = escapeHtml;
  exports.escapeLine = escapeLine;
  exports.lineBytes = lineBytes;
  exports.toBytes = toBytes;
})();
