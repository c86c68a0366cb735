// Run in an untrusted child: the web globals are there too.
print('child', typeof URL, new URL('../x?y', 'http://h/a/b').href, typeof AbortController,
      typeof DOMException, typeof performance.now(), typeof setImmediate, typeof File);
try {
  atob('%');
} catch (e) {
  print('child atob', e.name, e instanceof DOMException);
}
