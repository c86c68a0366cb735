// Runs each application in its own untrusted child task and forwards
// requests to its handleRequest export. A child that dies, fails to load or
// does not answer in time is stopped and started again after a back-off.
(function () {
  'use strict';
  const http = require('http');
  const text = require('text');
  const deploy = require('deploy');

  const MIN_BACKOFF = 100;
  const MAX_BACKOFF = 30000;
  const STABLE_MS = 30000;       // up this long: the next failure starts the back-off anew
  const KILL_GRACE = 5000;       // a child that outlives kill() this long is abandoned
  const UNSTARTED_RETRY = 1000;  // a task the host could not start is tried again after this
  const MAX_QUEUE = 1000;        // requests waiting for a starting or busy app

  // Requests travel to the app's task as a flat batch of
  // [id, method, path, query, headers, body, client address, client port,
  // ...]; answers come back as [id, status, headers, body, ...]
  // (app-runtime.js uses the same strides). body is the request body as
  // sent, a byte string; the app's runtime makes its text and bytes.
  const REQUEST_STRIDE = 8;
  const ANSWER_STRIDE = 4;
  // A batch holds at most BATCH_COUNT requests and BATCH_BYTES of them (a
  // larger request crosses alone), and at most inflightLimit() bytes of
  // requests are with the task at once: the rest wait here, in order, so
  // that no burst of clients ever makes one message or one task's memory
  // larger than these bounds. app-runtime.js bounds its answers alike.
  const BATCH_COUNT = 64;
  const BATCH_BYTES = 4 * 1024 * 1024;
  const INFLIGHT_BYTES = 16 * 1024 * 1024;
  const REQUEST_OVERHEAD = 512;  // bytes a request counts besides its head and body
  const FAILED = -1;             // an answer's status: headers and body hold the message and place
  const NO_OBJECT = -2;          // an answer's status: handleRequest gave no response object
  const UNAVAILABLE = -3;        // an answer's status: handleRequest rejected with the store's unavailable StoreError

  // Exit statuses of a task that passed one of its limits (see the README),
  // and the restart reason of each.
  const LIMITS = new Map([[71, 'memory limit'], [72, 'time limit'], [73, 'CPU share']]);
  const RESTART_REASONS = new Map([[71, 'memory_limit'], [72, 'time_limit'], [73, 'cpu_share']]);
  const LOG_LINE_LIMIT = 4096;   // characters of one line an app logs
  // What an app writes with log() has the bounds of its own output (the
  // Task's outputRate and outputLineLimit): OUTPUT_RATE lines a second (a
  // second's worth may come at once) and as many times LOG_LINE_LIMIT bytes;
  // lines beyond are dropped and their number logged.
  const OUTPUT_RATE = 100;
  const OUTPUT_BYTES = OUTPUT_RATE * LOG_LINE_LIMIT;
  // What one message from an app may decode to: its answers are strings
  // and small objects, and it hands over only a few functions.
  const DECODE_LIMITS = {objects: 200000, proxies: 1000, bytes: 64 * 1024 * 1024};

  // The states of an app. STOPPED only before its first start; then
  // STARTING (its task loads app.js) -> READY (requests are sent) and, on a
  // failure, STOPPING (killed, waiting for its exit) -> WAITING (the back-off
  // before the next start) -> STARTING again.
  const STOPPED = 'stopped';
  const STARTING = 'starting';
  const READY = 'ready';
  const STOPPING = 'stopping';
  const WAITING = 'waiting';
  // No longer started again: stopped for good (the host stops, the app was
  // removed or replaced by a new version, or a trial version failed).
  const RETIRED = 'retired';

  // Kills by the system's out-of-memory killer, from its count in
  // /proc/vmstat (oom_kill): an app's task that ended by signal 9, which the
  // host did not send, while the count had risen is taken as one of them
  // (each rise names one task). The count is looked at again whenever a task
  // starts, so older kills elsewhere are not put down to a later task.
  const outOfMemoryKills = {
    counted: -1,
    read() {
      if (typeof File === 'undefined') return -1;
      const file = File.openFile('/proc/vmstat');
      if (file === undefined) return -1;
      const text = File.readAt(file.fd, 0, 65536);
      File.closeFile(file.fd);
      const m = typeof text === 'string' ? /^oom_kill (\d+)$/m.exec(text) : null;
      return m ? Number(m[1]) : -1;
    },
    refresh() {
      const now = this.read();
      if (now > this.counted) this.counted = now;
    },
    seen() {
      const now = this.read();
      if (now < 0 || this.counted < 0 || now <= this.counted) return false;
      this.counted += 1;
      return true;
    }
  };

  // Where the apps' lines go: (level, values) => undefined. The host sets it.
  let writeLine = (level, values) => print(level, ...values);
  function setLog(write) {
    writeLine = write;
  }

  function directoryOf(path) {
    const slash = path.lastIndexOf('/');
    return slash < 0 ? '.' : slash === 0 ? '/' : path.slice(0, slash);
  }

  class App {
    // `folder` the app's folder (app.mjs or app.js inside it is run);
    // `settings` the host's settings with the app's own overrides.
    constructor(name, folder, imports, settings) {
      this.name = name;
      this.folder = folder;
      this.file = deploy.appFile(folder) || folder + '/app.js';
      this.imports = imports;
      this.settings = settings;
      this.state = STOPPED;
      this.generation = 0;
      this.task = null;
      this.handler = null;
      this.inflight = new Map();   // call id -> {resolve, deadline, size, sent, storeWait}, sent to the task
      this.inflightBytes = 0;
      this.queue = [];             // requests waiting for the task to start
      this.backlog = [];           // requests waiting for room in the task: {request, resolve, deadline}
      this.nextCall = 1;
      this.sending = false;        // a batch is on its way to the task
      this.answeredAt = 0;         // when the task last answered a request
      // log(): what the bounds still allow this second, and what was dropped.
      this.logLines = OUTPUT_RATE;
      this.logBytes = OUTPUT_BYTES;
      this.logRefilled = 0;
      // Lines dropped over the output rate (kind -> count: stdout, stderr,
      // log), reported at most once a second.
      this.drops = new Map();
      this.dropsReported = 0;
      this.failures = 0;
      this.readyAt = 0;
      this.restartAt = 0;
      this.stopDeadline = 0;
      this.startDeadline = 0;
      // A trial is a new version during a deploy: when it fails before it
      // was ever ready it is not started again, onFailed(reason) is called
      // instead and the old version keeps serving.
      this.trial = false;
      this.onReady = null;         // () => undefined, each time it becomes ready
      this.onFailed = null;        // (reason) => undefined, a trial that failed
      this.onRestart = null;       // (reason) => undefined, a restart scheduled
      this.stopReason = 'exit';
      this.unstarted = false;      // the last start failed for want of the host's resources
      this.retiring = null;        // set by retire(): {resolve, deadline}
      // Time the app spends waiting for its store calls is not the app
      // being stuck: a request's deadline moves on by it (up to another
      // appTimeout). storeWaited: ms with store calls pending, up to
      // storeSince, when the calls pending last rose from none.
      this.storeCalls = 0;
      this.storeSince = 0;
      this.storeWaited = 0;
      // The store's Health (store.js), when the host gives one: a request
      // that is late while the store fails is answered 504, but its app is
      // not stopped for it.
      this.storeHealth = null;
    }

    log(...args) {
      writeLine('INFO', ['[' + this.name + ']', ...args]);
    }

    warn(...args) {
      writeLine('WARN', ['[' + this.name + ']', ...args]);
    }

    // log(...values) of the app, within the bounds of its output.
    logged(values) {
      const now = Date.now();
      const elapsed = now - this.logRefilled;
      if (elapsed > 0) {
        this.logRefilled = now;
        this.logLines = Math.min(OUTPUT_RATE, this.logLines + elapsed * OUTPUT_RATE / 1000);
        this.logBytes = Math.min(OUTPUT_BYTES, this.logBytes + elapsed * OUTPUT_BYTES / 1000);
      }
      if (this.logLines < 1 || this.logBytes <= 0) return this.dropped('log', 1, now);
      this.logLines -= 1;
      const written = writeLine('INFO', ['[' + this.name + ']', ...logValues(values)]);
      this.logBytes -= typeof written === 'number' ? written : 0;
    }

    dropped(kind, count, now) {
      this.drops.set(kind, (this.drops.get(kind) || 0) + count);
      this.reportDrops(now);
    }

    reportDrops(now, force) {
      if (this.drops.size === 0 || (!force && now - this.dropsReported < 1000)) return;
      this.dropsReported = now;
      for (const [kind, count] of this.drops) this.warn(kind + ': ' + count + ' lines dropped (over the output rate)');
      this.drops.clear();
    }

    // A host function the app calls whose promise settles only while the
    // task that called is alive: the runtime forgets an ended task at
    // once, and an answer settled for it afterwards would have no one to
    // go to (it is dropped, the promise left to the collector).
    answeredWhileAlive(fn) {
      return (...args) => {
        const result = fn(...args);
        if (!(result instanceof Promise)) return result;
        const generation = this.generation;
        return new Promise((resolve, reject) => {
          result.then((value) => {
            if (this.generation === generation) resolve(value);
          }, (error) => {
            if (this.generation === generation) reject(error);
          });
        });
      };
    }

    // Ms so far with at least one of the app's store calls pending.
    storeWait(now) {
      return this.storeWaited + (this.storeCalls > 0 ? now - this.storeSince : 0);
    }

    // A store call of the app's task, from the host's side: fn(...args)
    // gives the answer or a promise of it; the time that promise is
    // pending counts as waiting on the store.
    storeCall(fn, args) {
      const result = fn(...args);
      if (!(result instanceof Promise)) return result;
      if (this.storeCalls++ === 0) this.storeSince = Date.now();
      const done = () => {
        if (--this.storeCalls === 0) this.storeWaited += Date.now() - this.storeSince;
      };
      result.then(done, done);
      return result;
    }

    start() {
      const generation = ++this.generation;
      outOfMemoryKills.refresh();
      this.state = STARTING;
      this.handler = null;
      this.startDeadline = Date.now() + this.settings.appTimeout;
      // A link may have been put in place since the folder was looked at.
      this.file = deploy.appFile(this.folder) || this.folder + '/app.js';
      if (!deploy.inside(this.folder, this.file)) {
        this.warn('app.js is not a file inside the app\'s folder; not started');
        this.task = null;
        this.stopReason = 'load';
        return this.stopped(generation);
      }
      let task;
      try {
        task = new Task({
          memoryLimit: this.settings.memoryLimit,
          timeLimit: Math.ceil(this.settings.appTimeout),
          cpuShare: this.settings.cpuShare,
          cpuWindow: this.settings.cpuWindow,
          decodeLimits: DECODE_LIMITS,
          // It reads its own folder and the host's (app-runtime.js) only;
          // sandbox: false (the config) leaves it without the system's
          // walls, for a debugger.
          root: [directoryOf(this.file), directoryOf(this.settings.runtimeFile)],
          sandbox: this.settings.sandbox,
          // The app's own output reaches the log only through the host,
          // marked with its name.
          onOutput: (line, stream, dropped) => this.output(line, stream, dropped)
        });
      } catch {
        task = null;
      }
      if (!task || typeof task.execute !== 'function') {
        this.warn('could not start a task');
        this.task = null;
        this.stopReason = 'load';
        this.unstarted = true;
        return this.stopped(generation);
      }
      this.task = task;
      task.onExit = (status, signal) => this.stopped(generation, status, signal);
      task.trusted = false;
      task.setImports(this.imports);
      task.activate();
      task.execute(this.file)
        .then(() => task.execute(this.settings.runtimeFile))
        .then(() => task.getExports())
        .then((exported) => {
          if (generation !== this.generation) return;
          if (!exported || typeof exported.handle !== 'function') {
            this.warn(this.file.replace(/^.*\//, '') + ' did not export handleRequest' +
              (/\.mjs$/.test(this.file) ? ' (export default {handleRequest})'
                : ' (assign exports = {handleRequest} or module.exports = {handleRequest})'));
            return this.stop('load');
          }
          const start = exported.start;
          return start(guarded((answers) => this.receive(generation, answers))).then(() => {
            if (generation !== this.generation) return;
            this.handler = exported.handle;
            this.state = READY;
            this.readyAt = Date.now();
            this.trial = false;
            this.answeredAt = this.readyAt;
            const queue = this.queue;
            this.queue = [];
            for (const waiting of queue) this.backlog.push(waiting);
            this.pump();
            if (this.onReady) this.onReady();
          });
        })
        .then(null, (error) => {
          if (generation !== this.generation) return;
          const hint = /setting 'handleRequest'/.test(shown(error && error.message))
            ? ' (assign exports = {handleRequest} instead of adding to exports)' : '';
          this.warn(this.file.replace(/^.*\//, '') + ' failed:', describe(error) + hint);
          this.stop('load');
        });
    }

    output(line, stream, dropped) {
      if (dropped) this.dropped(stream, dropped, Date.now());
      if (line !== null) this.log(stream + ':', line);
      else this.reportDrops(Date.now(), true);     // the end of the stream
    }

    // Kills the task; its exit answers what is in flight and schedules a
    // restart. `reason` names the failure for the restart counts.
    stop(reason) {
      if (this.state === STOPPING || this.state === WAITING || this.state === RETIRED) return;
      this.stopReason = reason || 'exit';
      this.state = STOPPING;
      this.stopDeadline = Date.now() + KILL_GRACE;
      if (this.task) this.task.kill();
      this.answerQueued(502, true);
    }

    stopped(generation, status, signal) {
      if (generation !== this.generation) return;
      this.generation += 1;       // late answers of the old task are ignored
      this.task = null;
      this.handler = null;
      this.sending = false;
      if (status !== undefined && !signal && LIMITS.has(status)) {
        const limit = status === 71 ? this.settings.memoryLimit + ' bytes'
          : status === 72 ? this.settings.appTimeout / 1000 + ' s'
            : this.settings.cpuShare + ' of a CPU over ' + this.settings.cpuWindow / 1000 + ' s';
        this.warn('task passed its ' + LIMITS.get(status) + ' (' + limit + '); restarting it');
        this.stopReason = RESTART_REASONS.get(status);
      } else if (signal === 9 && this.state !== STOPPING && outOfMemoryKills.seen()) {
        // Nothing of the host killed it: the system's out-of-memory killer
        // did (child tasks are the ones it takes first).
        this.warn('task killed by the system\'s out-of-memory killer (signal 9); restarting it');
        this.stopReason = 'out_of_memory';
      } else if (status !== undefined && this.retiring === null) {
        this.warn('task ended', signal ? {signal} : {status});
      }
      // A task stopped for its time limit did not answer in time.
      const failure = status === 72 && !signal ? 504 : 502;
      for (const call of this.inflight.values()) call.resolve(errorResponse(failure));
      this.inflight.clear();
      this.inflightBytes = 0;
      this.answerQueued(502, true);
      const reason = this.stopReason;
      this.stopReason = 'exit';
      if (this.retiring !== null || this.trial) {
        const failedTrial = this.trial && this.retiring === null;
        this.state = RETIRED;
        if (this.retiring !== null) this.retiring.resolve();
        if (failedTrial && this.onFailed) this.onFailed(reason);
        return;
      }
      if (this.onRestart) this.onRestart(reason);
      const now = Date.now();
      if (this.readyAt && now - this.readyAt >= STABLE_MS) this.failures = 0;
      // A task the host could not start (out of processes or descriptors,
      // say while clients hold them all) is no failure of the app: it is
      // tried again each second, its back-off left as it was.
      const unstarted = this.unstarted;
      this.unstarted = false;
      const delay = unstarted ? UNSTARTED_RETRY : Math.min(MAX_BACKOFF, MIN_BACKOFF * Math.pow(2, this.failures));
      if (!unstarted) this.failures += 1;
      this.readyAt = 0;
      this.state = WAITING;
      this.restartAt = now + delay;
    }

    // Answers the requests waiting for the task to start and, with
    // `backlog`, those waiting for room in it.
    answerQueued(status, backlog) {
      const waiting = backlog ? this.queue.concat(this.backlog) : this.queue;
      this.queue = [];
      if (backlog) this.backlog = [];
      for (const call of waiting) call.resolve(errorResponse(status));
    }

    // Calls `resolve` once with a checked response {status, headers, body}.
    // `request.body` is the body as sent (a byte string), `request.size`
    // the bytes of its head.
    call(request, resolve) {
      const deadline = Date.now() + this.settings.appTimeout;
      if (this.state === READY && this.retiring === null && this.backlog.length < MAX_QUEUE) {
        this.backlog.push({request, resolve, deadline});
        return this.pump();
      }
      if (this.state === STARTING && this.queue.length < MAX_QUEUE) {
        this.queue.push({request, resolve, deadline});
        return;
      }
      resolve(errorResponse(503, [['Retry-After', '1']]));
    }

    // The bytes of requests the task may hold at once: a part of its
    // memory limit.
    inflightLimit() {
      return Math.min(INFLIGHT_BYTES, Math.floor(this.settings.memoryLimit / 8));
    }

    // Sends the next batch when none is on its way: requests go to the
    // app's task at once while none are on their way; otherwise they wait
    // until the task has taken the previous batch, so that a busy app gets
    // many requests in one remote call and an idle one gets each without
    // delay. Answers come back the same way (receive).
    pump() {
      if (this.sending || this.state !== READY || this.backlog.length === 0) return;
      const room = this.inflightLimit() - this.inflightBytes;
      const batch = [];
      let bytes = 0;
      let taken = 0;
      while (taken < this.backlog.length && taken < BATCH_COUNT) {
        const {request, resolve, deadline} = this.backlog[taken];
        const size = REQUEST_OVERHEAD + (request.size || 0) + request.body.length;
        // The first request always goes when the task holds none.
        const first = taken === 0 && this.inflight.size === 0;
        if (!first && (bytes + size > BATCH_BYTES || bytes + size > room)) break;
        const id = this.nextCall++;
        const now = Date.now();
        this.inflight.set(id, {resolve, deadline, size, sent: now, storeWait: this.storeWait(now)});
        this.inflightBytes += size;
        bytes += size;
        taken += 1;
        batch.push(id, request.method, request.path, request.query, request.headers,
          request.body, request.clientAddress, request.clientPort);
      }
      if (taken === 0) return;
      this.backlog.splice(0, taken);
      const generation = this.generation;
      // A proxy call sends its receiver along: call it bare, so that nothing
      // of the host travels to the app with the requests.
      const handler = this.handler;
      let sent;
      try {
        sent = handler(batch);
      } catch {
        sent = undefined;
      }
      if (sent && typeof sent.then === 'function') {
        this.sending = true;
        sent.then(() => {
          if (generation !== this.generation) return;
          this.sending = false;
          this.pump();
        }, () => {});                 // a lost task shows in its exit
        return;
      }
      // The proxy had no task to call: the child is gone and its exit will follow.
      for (let i = 0; i < batch.length; i += REQUEST_STRIDE) this.settle(batch[i], errorResponse(502));
    }

    settle(id, response) {
      const call = this.inflight.get(id);
      if (call === undefined) return;     // already answered (time limit, exit)
      this.inflight.delete(id);
      this.inflightBytes -= call.size;
      call.resolve(response);
    }

    // Answers from the app's task: [id, status, headers, body, ...], where a
    // negative status stands for a failure (see app-runtime.js).
    receive(generation, answers) {
      if (generation !== this.generation || !Array.isArray(answers)) return;
      if (answers.length > 0) this.answeredAt = Date.now();
      for (let i = 0; i + ANSWER_STRIDE - 1 < answers.length; i += ANSWER_STRIDE) {
        const id = answers[i];
        if (!this.inflight.has(id)) continue;
        const status = answers[i + 1];
        if (status === FAILED) {
          const where = typeof answers[i + 3] === 'string' && answers[i + 3] ? ' ' + shown(answers[i + 3]) : '';
          this.warn('handleRequest failed:', shown(answers[i + 2]) + where);
          this.settle(id, errorResponse(500));
        } else if (status === NO_OBJECT) {
          this.warn('handleRequest returned no response object');
          this.settle(id, errorResponse(500));
        } else if (status === UNAVAILABLE) {
          // The store's outage is the host's to log, once.
          this.settle(id, errorResponse(503, [['Retry-After', '1']]));
        } else {
          this.settle(id, this.checkResponse(status, answers[i + 2], answers[i + 3]));
        }
      }
      this.pump();
    }

    checkResponse(status, givenHeaders, givenBody) {
      if (status === undefined) status = 200;
      if (typeof status !== 'number' || !Number.isInteger(status) || status < 200 || status > 599) {
        this.warn('handleRequest returned an invalid status:', shown(status));
        return errorResponse(500);
      }
      const headers = http.checkHeaders(givenHeaders);
      if (headers === null) {
        this.warn('handleRequest returned invalid headers');
        return errorResponse(500);
      }
      let body = givenBody;
      if (body === undefined || body === null) body = '';
      // Bytes go out as they are: any view's window, or a whole ArrayBuffer.
      if (body instanceof ArrayBuffer) return {status, headers, body: new Uint8Array(body)};
      if (ArrayBuffer.isView(body)) {
        return {status, headers, body: new Uint8Array(body.buffer, body.byteOffset, body.byteLength)};
      }
      if (typeof body !== 'string') {
        this.warn('handleRequest returned a body that is neither a string nor bytes');
        return errorResponse(500);
      }
      return {status, headers, body: text.encodeUtf8(body)};
    }

    // Stops the app for good once what it has in flight is answered (or its
    // time limit has passed; at once when `now`); the promise resolves when
    // its task has ended. New requests are answered 503 meanwhile: the
    // caller routes them elsewhere first.
    retire(now) {
      if (this.retiring === null) {
        let resolve;
        const promise = new Promise((r) => { resolve = r; });
        this.retiring = {promise, resolve, deadline: Date.now() + this.settings.appTimeout};
        this.answerQueued(503);
        if (this.state !== READY && this.state !== STARTING && this.state !== STOPPING) {
          this.state = RETIRED;
          this.generation += 1;
          resolve();
          return promise;
        }
      }
      if (now) this.retiring.deadline = 0;
      if (this.state !== RETIRED) this.check(Date.now());
      return this.retiring.promise;
    }

    // The task's statistics, or a promise of undefined when it has none.
    statistics() {
      if (!this.task || this.state !== READY) return Promise.resolve(undefined);
      return this.task.statistics().then(null, () => undefined);
    }

    // Periodic work: time limits of calls, starts and kills, restarts, and
    // the lines log() dropped.
    check(now) {
      this.reportDrops(now);
      if (this.state === RETIRED) return;
      if (this.retiring !== null && this.state !== STOPPING &&
          ((this.inflight.size === 0 && this.queue.length === 0 && this.backlog.length === 0) ||
           now >= this.retiring.deadline)) {
        this.state = STOPPING;
        this.stopDeadline = now + KILL_GRACE;
        if (this.task) this.task.kill();
        else this.stopped(this.generation);
        return;
      }
      if (this.state === WAITING) {
        if (now >= this.restartAt) this.start();
        return;
      }
      if (this.state === STOPPING) {
        if (now >= this.stopDeadline) {
          this.warn('task did not end after kill; abandoning it');
          this.stopped(this.generation);
        }
        return;
      }
      let late = false;
      const storeWait = this.storeWait(now);
      for (const [id, call] of this.inflight) {
        if (now >= call.deadline + Math.min(storeWait - call.storeWait, this.settings.appTimeout)) {
          this.settle(id, errorResponse(504));
          if (this.storeHealth === null || !this.storeHealth.failedSince(call.sent)) late = true;
        }
      }
      for (let i = 0; i < this.queue.length; i++) {
        if (now >= this.queue[i].deadline) {
          this.queue[i].resolve(errorResponse(504));
          this.queue.splice(i--, 1);
        }
      }
      // Requests that waited here for room in the task all their time: the
      // app is busy, not stuck, and is not restarted for them.
      let expired = 0;
      while (expired < this.backlog.length && now >= this.backlog[expired].deadline) expired += 1;
      if (expired > 0) {
        for (const call of this.backlog.splice(0, expired)) call.resolve(errorResponse(503, [['Retry-After', '1']]));
      }
      if (late) this.pump();
      if (this.state === STARTING && now >= this.startDeadline) {
        this.warn('did not start within the time limit');
        return this.stop('start_timeout');
      }
      // A task that answered nothing for a whole appTimeout is stuck; one
      // that answers, slowly, is only busy (a burst of clients) and keeps
      // running, its late requests answered 504.
      if (late && this.state === READY && now - this.answeredAt >= this.settings.appTimeout) {
        this.warn('did not answer within the time limit; restarting it');
        this.stop('timeout');
      }
    }
  }

  function errorResponse(status, headers) {
    return {status, headers: headers || [], body: status + ' ' + http.reason(status) + '\n'};
  }

  function describe(error) {
    if (error && typeof error === 'object') {
      const where = error.fileName ? ' (' + shown(error.fileName) + ':' + shown(error.lineNumber) + ')' : '';
      return shown(error.message) + where;
    }
    return shown(error);
  }

  // Values from an app are converted only when they are primitives (an
  // object's toString or toJSON would be a proxy calling into the app), and
  // only as far as a preview goes, bounded before the conversion starts: a
  // long string is cut first, a BigInt past PREVIEW_DIGITS digits is shown
  // by that bound alone (its decimal digits would cost the host seconds for
  // a few megabytes of it; comparing it with the bound costs nothing).
  const PREVIEW = 1024;          // characters of an app's string the host shows
  const PREVIEW_DIGITS = 1000;
  const BIGINT_BOUND = 10n ** BigInt(PREVIEW_DIGITS);
  function shown(value) {
    if (typeof value === 'string') return value.length > PREVIEW ? value.slice(0, PREVIEW) + '...' : value;
    if (typeof value === 'bigint') {
      if (value < BIGINT_BOUND && value > -BIGINT_BOUND) return String(value);
      return (value < 0n ? '-' : '') + '[a BigInt of more than ' + PREVIEW_DIGITS + ' digits]';
    }
    if (value === null || (typeof value !== 'object' && typeof value !== 'function')) {
      return String(value);
    }
    return Array.isArray(value) ? '[array]' : '[' + typeof value + ']';
  }

  // What an app logs, copied without running anything of the app (no
  // toJSON or getters: decoded values hold only data and proxies) and cut
  // so that the whole line stays near LOG_LINE_LIMIT characters.
  function logValues(values) {
    let room = LOG_LINE_LIMIT;
    const copy = (value, depth) => {
      if (typeof value === 'string') {
        const kept = value.length > room ? value.slice(0, Math.max(room, 0)) + '...' : value;
        room -= kept.length + 3;
        return kept;
      }
      room -= 8;
      if (typeof value === 'function') return '[function]';
      if (typeof value === 'bigint') return shown(value) + 'n';
      if (value === null || typeof value !== 'object') return value;
      if (depth > 8) return '...';
      // The richer values arrive as the host's own objects (see the value
      // codec), so their methods are the host's: shown as text or entries.
      if (value instanceof Error) return copy(shown(value.name) + ': ' + shown(value.message), depth);
      if (value instanceof Date) return copy(isNaN(value) ? 'Invalid Date' : value.toISOString(), depth);
      if (value instanceof ArrayBuffer || ArrayBuffer.isView(value)) {
        return '[' + Object.prototype.toString.call(value).slice(8, -1) + ' ' + value.byteLength + ' bytes]';
      }
      if (value instanceof RegExp) return copy('/' + shown(value.source) + '/' + value.flags, depth);
      if (value instanceof Map || value instanceof Set) {
        const entries = [];
        for (const entry of value.entries()) {
          if (entries.length * 8 > room) break;
          entries.push(value instanceof Map ? entry : entry[0]);
        }
        return copy(entries, depth);
      }
      const array = Array.isArray(value);
      const out = array ? [] : {};
      const keys = array ? null : Object.keys(value);
      const count = array ? value.length : keys.length;
      for (let i = 0; i < count; i++) {
        if (room <= 0) {
          if (array) out.push('...');
          else out['...'] = '...';
          break;
        }
        if (array) {
          out.push(copy(value[i], depth + 1));
        } else {
          const key = keys[i].length > room ? keys[i].slice(0, Math.max(room, 0)) + '...' : keys[i];
          room -= key.length + 3;
          Object.defineProperty(out, key, {value: copy(value[keys[i]], depth + 1),
            enumerable: true, writable: true, configurable: true});
        }
      }
      return out;
    };
    const kept = [];
    for (let i = 0; i < values.length; i++) {
      if (room <= 0) {
        kept.push('...');
        break;
      }
      kept.push(copy(values[i], 0));
    }
    return kept;
  }

  // A host function an app may call: whatever it throws or rejects with
  // reaches the app as a plain {name, message} (and a string `code` when it
  // has one), never a host error with its file, line, source and stack.
  function guarded(fn) {
    const plain = (e) => {
      if (e === null || typeof e !== 'object' || e instanceof Error || typeof e.name !== 'string' ||
          typeof e.message !== 'string') {
        return {name: 'Error', message: 'the host could not serve the call'};
      }
      return typeof e.code === 'string' ? {name: e.name, message: e.message, code: e.code}
        : {name: e.name, message: e.message};
    };
    return (...args) => {
      let result;
      try {
        result = fn(...args);
      } catch (e) {
        return Promise.reject(plain(e));
      }
      if (result instanceof Promise) return result.then(undefined, (e) => Promise.reject(plain(e)));
      return result;
    };
  }

  exports.App = App;
  exports.setLog = setLog;
  exports.errorResponse = errorResponse;
  exports.logValues = logValues;
  exports.guarded = guarded;
})();
