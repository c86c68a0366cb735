// args: --expose-gc
// The TlsContext object: its methods, that bad input only leaves a pending
// error, that methods act on their own context, and that contexts are
// counted until collected.
const before = statistics.tlsContexts;
let context = new TlsContext();
const plain = TlsContext();
print('members', Object.keys(context), typeof plain.setCertificate);
print('counted', statistics.tlsContexts - before);
print('results', context.setCertificate(), context.setPrivateKey('junk'),
      context.addTrustedCertificate(42));
const detached = context.setCertificate;
print('detached', detached.call(null, 'not pem'));
try {
  context.setPrivateKey({toString() { throw new Error('no text'); }});
} catch (e) {
  print('conversion', e.message);
}
context = null;
(function() {
  for (let i = 0; i < 5; ++i) new TlsContext();
})();
print('made', statistics.tlsContexts - before);
setTimeout(() => {
  gc();
  setTimeout(() => {
    gc();
    // `plain` and `detached` (which holds its object) stay alive.
    print('after collection', statistics.tlsContexts - before);
  }, 10);
}, 10);
