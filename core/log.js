// The host's log lines. Every line starts with an ISO 8601 UTC timestamp and
// a level; access lines describe one answered request, as text or as JSON.
// Lines go through a LogFile, which never makes the host wait: a line that
// does not fit while the output is slow is dropped and counted.
(function () {
  const CONTROL = /[\x00-\x1f\x7f]/g;

  // Control characters shown as escapes, so one call is one line and no
  // value can forge a line of its own.
  function clean(s) {
    return s.replace(CONTROL, (c) => c === '\n' ? '\\n' : c === '\r' ? '\\r' : c === '\t' ? '\\t'
      : '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0'));
  }

  function show(value) {
    if (typeof value === 'string') return clean(value);
    let shown;
    try {
      shown = JSON.stringify(value);
    } catch (e) {
      shown = undefined;
    }
    return clean(shown === undefined ? String(value) : shown);
  }

  class Log {
    // `output` a LogFile (host lines); `access` a LogFile or null, with
    // `json` choosing JSON lines for it.
    constructor(output) {
      this.output = output;
      this.access = null;
      this.json = false;
    }

    line(level, values) {
      let text = new Date().toISOString() + ' ' + level;
      for (const value of values) text += ' ' + show(value);
      this.output.write(text + '\n');
    }

    info(...values) { this.line('INFO', values); }
    warn(...values) { this.line('WARN', values); }
    error(...values) { this.line('ERROR', values); }

    // One answered request. `entry` holds time (ms since the epoch), client,
    // port, method, target, status, bytes, ms and app.
    request(entry) {
      const access = this.access;
      if (access === null) return;
      const time = new Date(entry.time).toISOString();
      if (this.json) {
        access.write(JSON.stringify({
          time, level: 'INFO', client: entry.client, port: entry.port, method: entry.method,
          target: entry.target, status: entry.status, bytes: entry.bytes, ms: entry.ms, app: entry.app
        }) + '\n');
        return;
      }
      const client = entry.client.indexOf(':') >= 0 ? '[' + entry.client + ']' : entry.client;
      // Methods and targets are printable ASCII without spaces (the parser
      // refuses anything else), so the fields split on spaces.
      access.write(time + ' INFO ' + client + ':' + entry.port + ' ' + entry.method + ' ' +
        entry.target + ' ' + entry.status + ' ' + entry.bytes + ' ' + entry.ms + 'ms ' +
        (entry.app || '-') + '\n');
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
