// Request bodies sent with Transfer-Encoding: chunked: a ChunkedReader
// takes the body apart as its bytes arrive.
(function () {
  'use strict';
  const HEX = /^[0-9A-Fa-f]+/;
  const BAD_TEXT = /[\x00-\x08\x0a-\x1f\x7f]/;
  const MAX_LINE = 4096;          // a chunk-size line with its extensions
  const MAX_TRAILERS = 64 * 1024; // the trailer section, which is read and dropped

  const SIZE = 0;        // waiting for a chunk-size line
  const DATA = 1;        // inside a chunk's data
  const DATA_END = 2;    // the CRLF after a chunk's data
  const TRAILERS = 3;    // trailer fields, up to the empty line
  const DONE = 4;

  // Reads one chunked body of at most `limit` bytes. read(buffer) takes
  // what it can from the start of the byte string and returns how many
  // characters it used; then `done` says the body is complete (`body` holds
  // it) and `status` is set when the body is refused (400 malformed, 413
  // too large).
  class ChunkedReader {
    constructor(limit) {
      this.limit = limit;
      this.state = SIZE;
      this.remaining = 0;    // bytes of the current chunk still to come
      this.total = 0;
      this.parts = [];
      this.trailerBytes = 0;
      this.status = 0;
      this.done = false;
      this.body = '';
    }

    read(buffer) {
      let at = 0;
      while (this.state !== DONE && this.status === 0) {
        if (this.state === DATA) {
          const n = Math.min(this.remaining, buffer.length - at);
          if (n === 0) break;
          this.parts.push(buffer.slice(at, at + n));
          at += n;
          this.remaining -= n;
          if (this.remaining === 0) this.state = DATA_END;
          continue;
        }
        if (this.state === DATA_END) {
          if (buffer.length - at < 2) break;
          if (buffer.charCodeAt(at) !== 13 || buffer.charCodeAt(at + 1) !== 10) return this.refuse(400, at);
          at += 2;
          this.state = SIZE;
          continue;
        }
        const end = buffer.indexOf('\r\n', at);
        if (end < 0) {
          const open = buffer.length - at;
          if (this.state === SIZE && open > MAX_LINE) return this.refuse(400, at);
          if (this.state === TRAILERS && this.trailerBytes + open > MAX_TRAILERS) return this.refuse(400, at);
          break;
        }
        const line = buffer.slice(at, end);
        at = end + 2;
        if (this.state === SIZE) {
          this.sizeLine(line);
        } else {
          this.trailerBytes += line.length + 2;
          if (this.trailerBytes > MAX_TRAILERS || BAD_TEXT.test(line)) return this.refuse(400, at);
          if (line === '') this.finish();
          else if (line.indexOf(':') <= 0) return this.refuse(400, at);
        }
      }
      return at;
    }

    sizeLine(line) {
      if (line.length > MAX_LINE || BAD_TEXT.test(line)) return this.refuse(400);
      const m = HEX.exec(line);
      if (!m) return this.refuse(400);
      const rest = line.slice(m[0].length);
      // Extensions are allowed and ignored.
      if (rest !== '' && !/^[ \t]*;/.test(rest)) return this.refuse(400);
      const digits = m[0].replace(/^0+/, '');
      if (digits.length > 8) return this.refuse(413);
      const size = digits === '' ? 0 : parseInt(digits, 16);
      if (size === 0) {
        this.state = TRAILERS;
        return;
      }
      if (this.total + size > this.limit) return this.refuse(413);
      this.total += size;
      this.remaining = size;
      this.state = DATA;
    }

    finish() {
      this.state = DONE;
      this.done = true;
      this.body = this.parts.length === 1 ? this.parts[0] : this.parts.join('');
      this.parts = [];
    }

    refuse(status, at) {
      this.status = status;
      this.parts = [];
      return at;
    }
  }

  exports.ChunkedReader = ChunkedReader;
})();
