// Settings: defaults, overridden by an optional config file (config.json in
// the working directory unless --config names another), then by settings
// given on the command line. Relative paths in the file are taken from the
// file's directory; those on the command line from the working directory.
// Anything unknown or out of range stops start-up with a message; messages
// name settings, never their values (appSettings may hold secrets).
(function () {
  'use strict';
  const text = require('text');

  // Every setting: its name, its default and what it means. DEFAULTS and
  // the --help text are made from this one table.
  const SETTINGS = [
    ['address', '127.0.0.1', 'address to listen on, IPv4 or IPv6'],
    ['port', 8080, 'TCP port'],
    ['appsDirectory', 'apps', 'where the apps are'],
    ['dataDirectory', 'data', "the store's directory, made when missing"],
    ['tlsCertificateFile', null, 'PEM certificate; with tlsKeyFile turns on HTTPS'],
    ['tlsKeyFile', null, "the certificate's PEM private key"],
    ['httpRedirectPort', null, 'with HTTPS: a plain-HTTP port that redirects to HTTPS'],
    ['strictTransportSecurity', null, 'with HTTPS: the Strict-Transport-Security header sent'],
    ['appTimeout', 10, 'seconds an app may take to answer (or to start)'],
    ['keepAliveTimeout', 5, 'seconds an idle connection is kept'],
    ['requestTimeout', 10, 'seconds a client may take to send one request'],
    ['sendTimeout', 30, 'seconds a client may take to take one answer'],
    ['maxConnections', 1000, 'connections served at once; more are answered 503'],
    ['storeQuota', 1048576, 'bytes of keys and values per app'],
    ['storeTimeout', 5, 'seconds one store call may take; then it fails with a StoreError'],
    ['storeDatabase', null, 'null: LMDB in dataDirectory; else a PostgreSQL connection string'],
    ['storeConnections', 8, 'connections to that PostgreSQL server'],
    ['proxyAddresses', [], 'balancers whose connections start with a PROXY header'],
    ['memoryLimit', 268435456, 'bytes of engine heap and array buffers per app'],
    ['cpuShare', 0.5, "the share of one CPU each app's task may use over cpuWindow"],
    ['cpuWindow', 10, 'seconds over which cpuShare is measured'],
    ['staticCacheControl', 'no-cache', "Cache-Control of files from an app's public/ folder"],
    ['gracePeriod', 10, 'seconds a stop waits for requests in flight'],
    ['appCheckInterval', 2, 'seconds between looks for changed apps; 0: only on SIGHUP'],
    ['accessLog', null, 'null: none; "-": standard output; else a file'],
    ['accessLogFormat', 'text', '"text" or "json"'],
    ['metricsAddresses', ['127.0.0.1'], 'clients that may read /-/metrics'],
    ['sandbox', true, "false: app tasks run without the system's walls (debugging)"],
    ['appSettings', {}, 'app name -> a JSON value that app gets as `settings`'],
    ['appOverrides', {}, 'app name -> host settings of that app alone']
  ];
  const DEFAULTS = {};
  for (const [name, value] of SETTINGS) DEFAULTS[name] = value;
  // Settings given as objects, in the config file only.
  const OBJECTS = ['appSettings', 'appOverrides'];
  const PATHS = ['appsDirectory', 'dataDirectory', 'tlsCertificateFile', 'tlsKeyFile', 'accessLog'];

  // A path as the process sees it: relative paths of the config file are
  // taken from the file's directory.
  function resolvePath(base, path) {
    if (typeof path !== 'string' || path === '' || path[0] === '/' || base === '') return path;
    if (path === '-') return path;
    return base + '/' + path;
  }

  function directoryOf(path) {
    const slash = path.lastIndexOf('/');
    return slash < 0 ? '' : slash === 0 ? '/' : path.slice(0, slash);
  }

  // A setting that stops start-up; its message is shown as it is.
  class ConfigError {
    constructor(message) {
      this.message = message;
    }
  }

  function check(condition, message) {
    if (!condition) throw new ConfigError(message);
  }

  // A number of seconds, kept in milliseconds from here on. `name` is how
  // the setting is named in the message.
  function secondsOf(v, name) {
    check(typeof v === 'number' && isFinite(v) && v > 0 && v <= 86400,
      name + ' must be a number of seconds greater than 0 (at most 86400)');
    return v * 1000;
  }

  function seconds(settings, name) {
    settings[name] = secondsOf(settings[name], name);
  }

  function memoryOf(v, name) {
    check(Number.isInteger(v) && v >= 16777216 && v <= 2 ** 50,
      name + ' must be a number of bytes, at least 16777216');
    return v;
  }

  function cpuShareOf(v, name) {
    check(typeof v === 'number' && v > 0 && v <= 64,
      name + ' must be a share of one CPU greater than 0 (at most 64)');
    return v;
  }

  // Kept in milliseconds.
  function cpuWindowOf(v, name) {
    check(typeof v === 'number' && v >= 1 && v <= 3600, name + ' must be a number of seconds from 1 to 3600');
    return Math.round(v * 1000);
  }

  // The host settings an app's entry of appOverrides may set, each checked
  // as the host's own: name -> (value, name in messages) => value kept.
  const OVERRIDABLE = new Map([
    ['memoryLimit', memoryOf],
    ['appTimeout', secondsOf],
    ['storeTimeout', secondsOf],
    ['cpuShare', cpuShareOf],
    ['cpuWindow', cpuWindowOf]
  ]);

  // appOverrides as a Map of app name -> {setting: value}, checked; an
  // entry is never handed to the app.
  function overridesOf(given) {
    check(given !== null && typeof given === 'object' && !Array.isArray(given),
      'appOverrides must be an object of app names');
    const known = Array.from(OVERRIDABLE.keys()).join(', ');
    const result = new Map();
    for (const name of Object.keys(given)) {
      const entry = given[name];
      check(entry !== null && typeof entry === 'object' && !Array.isArray(entry),
        'appOverrides of ' + name + ' must be an object of settings (' + known + ')');
      const own = {};
      for (const key of Object.keys(entry)) {
        const checker = OVERRIDABLE.get(key);
        check(checker !== undefined,
          "unknown setting '" + key + "' in appOverrides of " + name + ' (known: ' + known + ')');
        own[key] = checker(entry[key], 'appOverrides of ' + name + ': ' + key);
      }
      result.set(name, own);
    }
    return result;
  }

  function directory(settings, name) {
    let v = settings[name];
    check(typeof v === 'string' && v.length > 0 && v.indexOf('\0') < 0,
      name + ' must be a non-empty path');
    while (v.length > 1 && v.endsWith('/')) v = v.slice(0, -1);
    settings[name] = v;
  }

  // The certificate and key files as {certificate, privateKey}; throws a
  // ConfigError when one cannot be read or holds no PEM text.
  function readTls(cert, key) {
    const certText = File.readFile(cert);
    check(certText !== undefined, 'cannot read tlsCertificateFile ' + cert);
    check(certText.indexOf('-----BEGIN CERTIFICATE-----') >= 0,
      'tlsCertificateFile ' + cert + ' holds no PEM certificate');
    const keyText = File.readFile(key);
    check(keyText !== undefined, 'cannot read tlsKeyFile ' + key);
    check(/-----BEGIN [A-Z ]*PRIVATE KEY-----/.test(keyText),
      'tlsKeyFile ' + key + ' holds no PEM private key');
    return {certificate: certText, privateKey: keyText};
  }

  // The command line after "--": --config PATH and --NAME VALUE (or
  // --NAME=VALUE) for any setting of a number or a text; metricsAddresses
  // as a comma-separated list. Returns {config, overrides} or throws a
  // ConfigError; `help` is set for --help, `check` for --check [PATH]
  // (only check the settings: the config file must then exist).
  function parseArguments(list) {
    const result = {config: 'config.json', explicit: false, overrides: {}, help: false, migrate: false,
      check: false};
    for (let i = 0; i < list.length; i++) {
      let arg = String(list[i]);
      let value;
      if (arg === '--help' || arg === '-h') {
        result.help = true;
        continue;
      }
      if (arg === '--check') {
        // --check PATH is --check --config PATH.
        result.check = true;
        result.explicit = true;
        if (i + 1 < list.length && !String(list[i + 1]).startsWith('-')) result.config = String(list[++i]);
        continue;
      }
      if (arg === '--migrate') {
        result.migrate = true;
        continue;
      }
      check(arg.startsWith('--') && arg.length > 2, "unknown argument '" + arg + "' (settings are --NAME VALUE)");
      arg = arg.slice(2);
      const eq = arg.indexOf('=');
      if (eq >= 0) {
        value = arg.slice(eq + 1);
        arg = arg.slice(0, eq);
      } else {
        check(i + 1 < list.length, '--' + arg + ' needs a value');
        value = String(list[++i]);
      }
      if (arg === 'config') {
        check(value.length > 0, '--config needs a path');
        result.config = value;
        result.explicit = true;
        continue;
      }
      check(Object.hasOwn(DEFAULTS, arg) && OBJECTS.indexOf(arg) < 0,
        "unknown setting '--" + arg + "' on the command line (known: --config, " +
        Object.keys(DEFAULTS).filter((k) => OBJECTS.indexOf(k) < 0).map((k) => '--' + k).join(', ') + ')');
      const def = DEFAULTS[arg];
      if (typeof def === 'number' || arg === 'httpRedirectPort') {
        check(/^-?[0-9]+(\.[0-9]+)?$/.test(value), '--' + arg + ' must be a number');
        result.overrides[arg] = Number(value);
      } else if (typeof def === 'boolean') {
        check(value === 'true' || value === 'false', '--' + arg + ' must be true or false');
        result.overrides[arg] = value === 'true';
      } else if (Array.isArray(def)) {
        result.overrides[arg] = value.split(',').map((v) => v.trim()).filter((v) => v !== '');
      } else {
        result.overrides[arg] = value;
      }
    }
    return result;
  }

  // Returns the settings, or throws a ConfigError. `required`: the file
  // must exist (it was named on the command line).
  function load(path, overrides, required) {
    const settings = Object.assign({}, DEFAULTS);
    const base = directoryOf(path);
    const source = File.readFile(path);
    check(source !== undefined || !required, 'cannot read the config file ' + path);
    if (source !== undefined) {
      let given;
      try {
        given = JSON.parse(text.decodeUtf8(source));
      } catch (e) {
        throw new ConfigError(path + ' is not valid JSON: ' + e.message);
      }
      check(given !== null && typeof given === 'object' && !Array.isArray(given),
        path + ' must hold a JSON object');
      for (const key of Object.keys(given)) {
        check(Object.hasOwn(DEFAULTS, key),
          "unknown setting '" + key + "' in " + path + ' (known: ' + Object.keys(DEFAULTS).join(', ') + ')');
        settings[key] = PATHS.indexOf(key) >= 0 ? resolvePath(base, given[key]) : given[key];
      }
    }
    Object.assign(settings, overrides || {});
    settings.configFile = path;
    check(typeof settings.address === 'string' && /^[0-9A-Za-z.:-]+$/.test(settings.address),
      'address must be a host name or IP address');
    check(Number.isInteger(settings.port) && settings.port >= 1 && settings.port <= 65535,
      'port must be an integer from 1 to 65535');
    directory(settings, 'appsDirectory');
    directory(settings, 'dataDirectory');
    const cert = settings.tlsCertificateFile;
    const key = settings.tlsKeyFile;
    check((cert === null) === (key === null),
      'tlsCertificateFile and tlsKeyFile must be given together');
    if (cert !== null) {
      check(typeof cert === 'string' && cert.length > 0, 'tlsCertificateFile must be a path');
      check(typeof key === 'string' && key.length > 0, 'tlsKeyFile must be a path');
      settings.tls = readTls(cert, key);
    }
    const redirect = settings.httpRedirectPort;
    if (redirect !== null) {
      check(cert !== null, 'httpRedirectPort needs HTTPS (tlsCertificateFile and tlsKeyFile)');
      check(Number.isInteger(redirect) && redirect >= 1 && redirect <= 65535 && redirect !== settings.port,
        'httpRedirectPort must be an integer from 1 to 65535 other than port');
    }
    const sts = settings.strictTransportSecurity;
    if (sts !== null) {
      check(cert !== null, 'strictTransportSecurity needs HTTPS (tlsCertificateFile and tlsKeyFile)');
      check(typeof sts === 'string' && /^max-age=[0-9]{1,10}(\s*;[\x20-\x7e]*)?$/i.test(sts),
        "strictTransportSecurity must be a header value such as 'max-age=31536000; includeSubDomains'");
    }
    seconds(settings, 'appTimeout');
    seconds(settings, 'keepAliveTimeout');
    seconds(settings, 'requestTimeout');
    seconds(settings, 'sendTimeout');
    seconds(settings, 'storeTimeout');
    check(Number.isInteger(settings.maxConnections) && settings.maxConnections >= 1,
      'maxConnections must be a positive integer');
    check(Number.isInteger(settings.storeQuota) && settings.storeQuota >= 0,
      'storeQuota must be a number of bytes');
    check(settings.storeDatabase === null ||
      (typeof settings.storeDatabase === 'string' && settings.storeDatabase.length > 0),
    'storeDatabase must be null or a PostgreSQL connection string');
    const balancers = settings.proxyAddresses;
    check(Array.isArray(balancers) && balancers.every((a) => typeof a === 'string' && /^[0-9A-Fa-f:.]+$/.test(a)),
      'proxyAddresses must be a list of IP addresses');
    check(balancers.length === 0 || cert === null,
      'proxyAddresses cannot be used with TLS: let the balancer terminate TLS');
    check(Number.isInteger(settings.storeConnections) && settings.storeConnections >= 1 &&
      settings.storeConnections <= 100, 'storeConnections must be an integer from 1 to 100');
    memoryOf(settings.memoryLimit, 'memoryLimit');
    settings.cpuShare = cpuShareOf(settings.cpuShare, 'cpuShare');
    settings.cpuWindow = cpuWindowOf(settings.cpuWindow, 'cpuWindow');
    check(typeof settings.staticCacheControl === 'string' && settings.staticCacheControl.length > 0 &&
      /^[\x20-\x7e]+$/.test(settings.staticCacheControl),
      'staticCacheControl must be a Cache-Control header value (printable ASCII)');
    seconds(settings, 'gracePeriod');
    const interval = settings.appCheckInterval;
    check(typeof interval === 'number' && isFinite(interval) && interval >= 0 && interval <= 86400,
      'appCheckInterval must be a number of seconds from 0 (only on SIGHUP) to 86400');
    settings.appCheckInterval = interval * 1000;
    check(settings.accessLog === null || (typeof settings.accessLog === 'string' &&
      settings.accessLog.length > 0 && settings.accessLog.indexOf('\0') < 0),
      'accessLog must be null, "-" (standard output) or a file path');
    check(settings.accessLogFormat === 'text' || settings.accessLogFormat === 'json',
      'accessLogFormat must be "text" or "json"');
    const addresses = settings.metricsAddresses;
    check(Array.isArray(addresses) && addresses.every((a) => typeof a === 'string' && /^[0-9A-Fa-f.:]+$/.test(a)),
      'metricsAddresses must be a list of IP addresses');
    check(typeof settings.sandbox === 'boolean', 'sandbox must be true or false');
    // Tables keyed by app names are Maps: a name is only a name, never a
    // property of Object.prototype ('toString', '__proto__').
    const perApp = settings.appSettings;
    check(perApp !== null && typeof perApp === 'object' && !Array.isArray(perApp),
      'appSettings must be an object of app names');
    settings.appSettings = new Map();
    for (const name of Object.keys(perApp)) {
      // A copy through JSON: plain data only, nothing that runs code.
      check(perApp[name] !== undefined, 'appSettings of ' + name + ' must be a JSON value');
      settings.appSettings.set(name, perApp[name]);
    }
    settings.appOverrides = overridesOf(settings.appOverrides);
    return settings;
  }

  // The settings as --help lists them: each with its default (as JSON)
  // and its meaning, from SETTINGS.
  function settingsHelp() {
    const width = Math.max(...SETTINGS.map(([name]) => name.length)) + 2;
    const lines = ['Settings: keys of the config file, and --NAME VALUE on the command line',
      '(not appSettings and appOverrides, which are for the file only).'];
    for (const [name, value, meaning] of SETTINGS) {
      let said = meaning;
      if (name === 'appOverrides') said += ' (' + Array.from(OVERRIDABLE.keys()).join(', ') + ')';
      lines.push('  ' + name.padEnd(width) + JSON.stringify(value));
      lines.push('  ' + ' '.repeat(width) + said);
    }
    return lines.join('\n') + '\n';
  }

  exports.load = load;
  exports.settingsHelp = settingsHelp;
  exports.SETTINGS = SETTINGS;
  exports.parseArguments = parseArguments;
  exports.readTls = readTls;
  exports.ConfigError = ConfigError;
})();
