// Settings: defaults, overridden by an optional config.json in the working
// directory. Anything unknown or out of range stops start-up with a message.
(function () {
  const text = require('text');

  const DEFAULTS = {
    address: '127.0.0.1',
    port: 8080,
    appsDirectory: 'apps',
    dataDirectory: 'data',
    tlsCertificateFile: null,
    tlsKeyFile: null,
    appTimeout: 10,          // seconds an app may take to answer (or to start)
    keepAliveTimeout: 5,     // seconds an idle connection is kept
    requestTimeout: 10,      // seconds a client may take to send one request
    sendTimeout: 30,         // seconds a client may take to take one answer
    maxConnections: 1000,
    storeQuota: 1048576,     // bytes of keys and values per app
    memoryLimit: 268435456   // bytes of engine heap and array buffers per app
  };

  // A setting that stops start-up; its message is shown as it is.
  class ConfigError {
    constructor(message) {
      this.message = message;
    }
  }

  function check(condition, message) {
    if (!condition) throw new ConfigError(message);
  }

  function seconds(settings, name) {
    const v = settings[name];
    check(typeof v === 'number' && isFinite(v) && v > 0 && v <= 86400,
      name + ' must be a number of seconds greater than 0 (at most 86400)');
    settings[name] = v * 1000;     // kept in milliseconds from here on
  }

  function directory(settings, name) {
    let v = settings[name];
    check(typeof v === 'string' && v.length > 0 && v.indexOf('\0') < 0,
      name + ' must be a non-empty path');
    while (v.length > 1 && v.endsWith('/')) v = v.slice(0, -1);
    settings[name] = v;
  }

  // Returns the settings, or throws a ConfigError.
  function load(path) {
    const settings = Object.assign({}, DEFAULTS);
    const source = File.readFile(path);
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
        check(Object.prototype.hasOwnProperty.call(DEFAULTS, key),
          "unknown setting '" + key + "' in " + path + ' (known: ' + Object.keys(DEFAULTS).join(', ') + ')');
        settings[key] = given[key];
      }
    }
    check(typeof settings.address === 'string' && /^[0-9A-Za-z.:\-]+$/.test(settings.address),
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
      const certText = File.readFile(cert);
      check(certText !== undefined, 'cannot read tlsCertificateFile ' + cert);
      check(certText.indexOf('-----BEGIN CERTIFICATE-----') >= 0,
        'tlsCertificateFile ' + cert + ' holds no PEM certificate');
      const keyText = File.readFile(key);
      check(keyText !== undefined, 'cannot read tlsKeyFile ' + key);
      check(/-----BEGIN [A-Z ]*PRIVATE KEY-----/.test(keyText),
        'tlsKeyFile ' + key + ' holds no PEM private key');
      settings.tls = {certificate: certText, privateKey: keyText};
    }
    seconds(settings, 'appTimeout');
    seconds(settings, 'keepAliveTimeout');
    seconds(settings, 'requestTimeout');
    seconds(settings, 'sendTimeout');
    check(Number.isInteger(settings.maxConnections) && settings.maxConnections >= 1,
      'maxConnections must be a positive integer');
    check(Number.isInteger(settings.storeQuota) && settings.storeQuota >= 0,
      'storeQuota must be a number of bytes');
    check(Number.isInteger(settings.memoryLimit) && settings.memoryLimit >= 16777216 &&
      settings.memoryLimit <= 2 ** 50,
      'memoryLimit must be a number of bytes, at least 16777216');
    return settings;
  }

  exports.load = load;
  exports.ConfigError = ConfigError;
})();
