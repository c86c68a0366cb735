// The host's counters, and their Prometheus text exposition for /-/metrics.
// Requests are counted by app and status class with a latency histogram per
// app; restarts by app and reason; app memory comes from each app task's
// statistics. Requests that reach no app are counted under app "-".
(function () {
  'use strict';
  // Upper bounds of the latency buckets, in seconds.
  const BUCKETS = [0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10];
  const CLASSES = ['1xx', '2xx', '3xx', '4xx', '5xx'];

  class AppCounters {
    constructor() {
      this.byClass = [0, 0, 0, 0, 0];
      this.buckets = new Array(BUCKETS.length).fill(0);
      this.count = 0;
      this.sum = 0;
      this.restarts = new Map();   // reason -> count
      this.memory = -1;            // peak resident bytes of the app's task, -1 unknown
    }
  }

  function label(value) {
    return String(value).replace(/[\\"\n]/g, (c) => c === '\n' ? '\\n' : '\\' + c);
  }

  class Metrics {
    constructor() {
      this.apps = new Map();
      this.bytesIn = 0;
      this.bytesOut = 0;
    }

    of(app) {
      let counters = this.apps.get(app);
      if (counters === undefined) {
        counters = new AppCounters();
        this.apps.set(app, counters);
      }
      return counters;
    }

    // One answered request: status and the time taken in milliseconds.
    request(app, status, ms) {
      const counters = this.of(app || '-');
      const index = Math.floor(status / 100) - 1;
      if (index >= 0 && index < 5) counters.byClass[index] += 1;
      const seconds = ms / 1000;
      for (let i = 0; i < BUCKETS.length; i++) {
        if (seconds <= BUCKETS[i]) {
          counters.buckets[i] += 1;
          break;
        }
      }
      counters.count += 1;
      counters.sum += seconds;
    }

    restart(app, reason) {
      const restarts = this.of(app).restarts;
      restarts.set(reason, (restarts.get(reason) || 0) + 1);
    }

    // `gauges` holds openConnections and droppedLogLines.
    text(gauges) {
      const out = [];
      const family = (name, type, help) => {
        out.push('# HELP ' + name + ' ' + help, '# TYPE ' + name + ' ' + type);
      };
      const names = Array.from(this.apps.keys()).sort();
      family('isle_requests_total', 'counter', 'Requests answered, by app and status class.');
      for (const app of names) {
        const c = this.apps.get(app);
        for (let i = 0; i < 5; i++) {
          if (c.byClass[i] > 0) out.push('isle_requests_total{app="' + label(app) + '",class="' + CLASSES[i] + '"} ' + c.byClass[i]);
        }
      }
      family('isle_request_duration_seconds', 'histogram', 'Time from a complete request to its answer, by app.');
      for (const app of names) {
        const c = this.apps.get(app);
        if (c.count === 0) continue;
        const a = 'app="' + label(app) + '"';
        let cumulative = 0;
        for (let i = 0; i < BUCKETS.length; i++) {
          cumulative += c.buckets[i];
          out.push('isle_request_duration_seconds_bucket{' + a + ',le="' + BUCKETS[i] + '"} ' + cumulative);
        }
        out.push('isle_request_duration_seconds_bucket{' + a + ',le="+Inf"} ' + c.count);
        out.push('isle_request_duration_seconds_sum{' + a + '} ' + c.sum);
        out.push('isle_request_duration_seconds_count{' + a + '} ' + c.count);
      }
      family('isle_app_restarts_total', 'counter', 'App task restarts, by app and reason.');
      for (const app of names) {
        for (const [reason, n] of this.apps.get(app).restarts) {
          out.push('isle_app_restarts_total{app="' + label(app) + '",reason="' + label(reason) + '"} ' + n);
        }
      }
      family('isle_app_memory_bytes', 'gauge', 'Peak resident memory of the app task, from its statistics.');
      for (const app of names) {
        const memory = this.apps.get(app).memory;
        if (memory >= 0) out.push('isle_app_memory_bytes{app="' + label(app) + '"} ' + memory);
      }
      family('isle_open_connections', 'gauge', 'Client connections open now.');
      out.push('isle_open_connections ' + gauges.openConnections);
      family('isle_received_bytes_total', 'counter', 'Bytes received from clients.');
      out.push('isle_received_bytes_total ' + this.bytesIn);
      family('isle_sent_bytes_total', 'counter', 'Bytes sent to clients.');
      out.push('isle_sent_bytes_total ' + this.bytesOut);
      family('isle_log_dropped_lines_total', 'counter', 'Log lines dropped because the log could not keep up.');
      out.push('isle_log_dropped_lines_total ' + gauges.droppedLogLines);
      return out.join('\n') + '\n';
    }
  }

  exports.Metrics = Metrics;
})();
