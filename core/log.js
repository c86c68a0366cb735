// The host's log lines. Every line starts with an ISO 8601 UTC timestamp and
// a level; access lines describe one answered request, as text or as JSON.
// Lines go through a LogFile, which never makes the host wait: a line that
// does not fit while the output is slow is dropped and counted. Every line
// is escaped by one rule (text.escapeLine: no value can forge a line of its
// own or steer a terminal) and written as UTF-8.
(function () {
  'use strict';
  const text = require('text');

  // Strings as they are, anything else as JSON (functions and undefined as
  // "undefined", as print shows them).
  function show(value) {
    switch (typeof value) {
      case 'string': return value;
      case 'number': case 'boolean': return String(value);
      case 'function': case 'undefined': return 'undefined';
    }
    let shown;
    try {
      shown = JSON.stringify(value);
    } catch {
      shown = undefined;
    }
    return shown === undefined ? String(value) : shown;
  }

  // The time as ISO 8601 text, made once per millisecond.
  let isoTime = -1;
  let isoText = '';
  function iso(ms) {
    if (ms !== isoTime) {
      isoTime = ms;
      isoText = new Date(ms).toISOString();
    }
    return isoText;
  }

  class Log {
    // `output` a LogFile (host lines); `access` a LogFile or null, with
    // `json` choosing JSON lines for it.
    constructor(output) {
      this.output = output;
      this.access = null;
      this.json = false;
    }

    // Writes one line; returns its length in bytes.
    line(level, values) {
      let line = iso(Date.now()) + ' ' + level;
      for (const value of values) line += ' ' + show(value);
      const bytes = text.lineBytes(line) + '\n';
      this.output.write(bytes);
      return bytes.length;
    }

    // The runtime's own reports of the host's process (an exception no
    // script caught, an unhandled rejection, a task's message refused, a
    // task that stalled) become ERROR lines of this log instead of raw
    // lines on standard error. The apps' reports come through their
    // standard error, which the host logs as their output.
    takeRuntimeReports() {
      onRuntimeReport((kind, report) => this.line('ERROR', ['host: runtime ' + kind + ':', report]));
    }

    info(...values) { this.line('INFO', values); }
    warn(...values) { this.line('WARN', values); }
    error(...values) { this.line('ERROR', values); }

    // One answered request: time (ms since the epoch), client address and
    // port, method, target, status, bytes sent, milliseconds taken, app.
    request(time, client, port, method, target, status, bytes, ms, app) {
      if (this.access === null) return;
      let line;
      if (this.json) {
        line = JSON.stringify({
          time: iso(time), level: 'INFO', client, port, method, target, status, bytes, ms, app
        });
      } else {
        const address = client.indexOf(':') >= 0 ? '[' + client + ']' : client;
        // Methods and targets are printable ASCII without spaces (the parser
        // refuses anything else), so the fields split on spaces.
        line = iso(time) + ' INFO ' + address + ':' + port + ' ' + method + ' ' + target + ' ' +
          status + ' ' + bytes + ' ' + ms + 'ms ' + app;
      }
      // Straight to the LogFile, which gathers lines in native memory while
      // its thread-pool write runs: lines held in script until a batch was
      // full lived through collections and were copied by each one, which
      // showed as slow requests.
      this.access.write(text.lineBytes(line) + '\n');
    }

    dropped() {
      return this.output.dropped + (this.access !== null && this.access !== this.output ? this.access.dropped : 0);
    }

    pending() {
      return this.output.pending + (this.access !== null && this.access !== this.output ? this.access.pending : 0);
    }

    // After a log rotation: the files are opened again. Failures are logged
    // and the old file kept.
    reopen() {
      for (const file of [this.output, this.access]) {
        if (file === null) continue;
        const result = file.reopen();
        if (result !== 0) this.error('host: cannot reopen the log file (error ' + result + ')');
      }
    }
  }

  exports.Log = Log;
  exports.show = show;
})();
