// The PROXY protocol (version 1, text, and version 2, binary), with which a
// load balancer in front of the host tells it the client's address. Only
// connections from the addresses in the proxyAddresses setting may carry
// the header, and every one of those must: a client connecting directly
// could otherwise claim any address it likes.
(function () {
  'use strict';
  const V2_SIGNATURE = '\r\n\r\n\u0000\r\nQUIT\n';
  const V1_PREFIX = 'PROXY ';
  const V1_MAX = 107;              // the longest version 1 line, CRLF included
  const V2_MAX_BODY = 2048;        // addresses and the balancer's TLVs
  const IPV4 = /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/;
  const IPV6 = /^[0-9A-Fa-f:.]{2,45}$/;
  const PORT = /^(0|[1-9]\d{0,4})$/;

  const bad = (why) => ({error: why});

  function port(text) {
    return PORT.test(text) && Number(text) <= 65535 ? Number(text) : -1;
  }

  function parseV1(bytes) {
    const end = bytes.indexOf('\r\n');
    if (end < 0) return bytes.length >= V1_MAX ? bad('PROXY line too long') : null;
    if (end + 2 > V1_MAX) return bad('PROXY line too long');
    const fields = bytes.slice(0, end).split(' ');
    // UNKNOWN: the balancer could not tell; the connection's own address stays.
    if (fields[1] === 'UNKNOWN') return {length: end + 2, address: null, port: 0};
    if (fields.length !== 6) return bad('PROXY line malformed');
    const [, family, source, , sourcePort, destinationPort] = fields;
    const valid = family === 'TCP4' ? IPV4.test(source) && IPV4.test(fields[3])
      : family === 'TCP6' ? IPV6.test(source) && source.indexOf(':') >= 0 && IPV6.test(fields[3])
        : false;
    if (!valid || port(sourcePort) < 0 || port(destinationPort) < 0) return bad('PROXY line malformed');
    return {length: end + 2, address: family === 'TCP6' ? source.toLowerCase() : source, port: port(sourcePort)};
  }

  function byteAt(bytes, i) {
    return bytes.charCodeAt(i) & 0xff;
  }

  // An IPv6 address of 16 bytes in its short text form (RFC 5952).
  function ipv6Text(bytes, at) {
    const groups = [];
    for (let i = 0; i < 8; ++i) groups.push(byteAt(bytes, at + 2 * i) * 256 + byteAt(bytes, at + 2 * i + 1));
    if (groups.slice(0, 5).every((g) => g === 0) && groups[5] === 0xffff) {
      return '::ffff:' + [12, 13, 14, 15].map((i) => byteAt(bytes, at + i)).join('.');
    }
    let bestStart = -1;
    let bestLength = 1;
    for (let i = 0; i < 8;) {
      if (groups[i] !== 0) {
        ++i;
        continue;
      }
      let j = i;
      while (j < 8 && groups[j] === 0) ++j;
      if (j - i > bestLength) {
        bestStart = i;
        bestLength = j - i;
      }
      i = j;
    }
    const hex = groups.map((g) => g.toString(16));
    if (bestStart < 0) return hex.join(':');
    return hex.slice(0, bestStart).join(':') + '::' + hex.slice(bestStart + bestLength).join(':');
  }

  function parseV2(bytes) {
    if (bytes.length < 16) return null;
    const versionCommand = byteAt(bytes, 12);
    if (versionCommand >> 4 !== 2) return bad('PROXY version unknown');
    const command = versionCommand & 0x0f;
    if (command > 1) return bad('PROXY command unknown');
    const family = byteAt(bytes, 13);
    const bodyLength = byteAt(bytes, 14) * 256 + byteAt(bytes, 15);
    if (bodyLength > V2_MAX_BODY) return bad('PROXY header too long');
    if (bytes.length < 16 + bodyLength) return null;
    const length = 16 + bodyLength;
    // LOCAL: the balancer's own connection (its health checks).
    if (command === 0) return {length, address: null, port: 0};
    const portAt = (i) => byteAt(bytes, i) * 256 + byteAt(bytes, i + 1);
    if (family === 0x11) {
      if (bodyLength < 12) return bad('PROXY header too short');
      const address = [16, 17, 18, 19].map((i) => byteAt(bytes, i)).join('.');
      return {length, address, port: portAt(24)};
    }
    if (family === 0x21) {
      if (bodyLength < 36) return bad('PROXY header too short');
      return {length, address: ipv6Text(bytes, 16), port: portAt(48)};
    }
    // Other families (UNSPEC, UNIX, datagrams) name no TCP client.
    return {length, address: null, port: 0};
  }

  // The header at the start of bytes (a byte string): null while more
  // bytes are needed, {error} when they are no header, else {length,
  // address, port} with address null when the connection's own address
  // stays.
  function parse(bytes) {
    const v2 = bytes.slice(0, V2_SIGNATURE.length);
    if (V2_SIGNATURE.startsWith(v2)) {
      return v2.length < V2_SIGNATURE.length ? null : parseV2(bytes);
    }
    const v1 = bytes.slice(0, V1_PREFIX.length);
    if (V1_PREFIX.startsWith(v1)) return v1.length < V1_PREFIX.length ? null : parseV1(bytes);
    return bad('no PROXY header');
  }

  // Whether a peer address is one of the balancers' (IPv4 peers may show
  // as IPv4-mapped IPv6 addresses).
  function fromBalancer(addresses, peer) {
    if (typeof peer !== 'string' || addresses.length === 0) return false;
    const plain = peer.startsWith('::ffff:') ? peer.slice(7) : peer;
    return addresses.indexOf(peer) >= 0 || addresses.indexOf(plain) >= 0;
  }

  // A data handler for a balancer's connection: it takes the header off
  // the first bytes, sets the connection's client and clientPort from it,
  // and hands everything after it to forward. A bad header calls fail.
  function reader(connection, forward, fail) {
    let buffer = '';
    let done = false;
    return (data) => {
      if (done || data === undefined) return forward(data);
      buffer += data;
      const header = parse(buffer);
      if (header === null) return undefined;
      if (header.error) {
        buffer = '';
        done = true;
        return fail(header.error);
      }
      done = true;
      if (header.address !== null) {
        connection.client = header.address;
        connection.clientPort = header.port;
      }
      const rest = buffer.slice(header.length);
      buffer = '';
      return rest.length > 0 ? forward(rest) : undefined;
    };
  }

  exports.parse = parse;
  exports.fromBalancer = fromBalancer;
  exports.reader = reader;
})();
