// Pictures: upload an image (from the form, or its bytes as the body, e.g.
// curl --data-binary @photo.png .../pictures/upload) and get it back at
// picture/N. The bytes arrive as request.bytes and go out as a Uint8Array
// body. Pictures are kept in the app's memory (the last KEPT of them), so
// they are gone when the app restarts.
'use strict';
const KEPT = 20;
const pictures = new Map();       // number -> {type, bytes, time}
let next = 1;

// The image types recognised by their first bytes; what the client claims
// is never trusted, so nothing uploaded is ever served as a page.
const SIGNATURES = [
  ['image/png', [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]],
  ['image/jpeg', [0xff, 0xd8, 0xff]],
  ['image/gif', [0x47, 0x49, 0x46, 0x38]],
  ['image/webp', [0x52, 0x49, 0x46, 0x46, -1, -1, -1, -1, 0x57, 0x45, 0x42, 0x50]],
];

function imageType(bytes) {
  for (const [type, signature] of SIGNATURES) {
    if (bytes.length >= signature.length && signature.every((b, i) => b < 0 || bytes[i] === b)) return type;
  }
  return null;
}

// Where pattern (an array of byte values) starts in bytes at or after from, or -1.
function indexOf(bytes, pattern, from) {
  const first = pattern[0];
  for (let i = from; i + pattern.length <= bytes.length; i++) {
    if (bytes[i] !== first) continue;
    let j = 1;
    while (j < pattern.length && bytes[i + j] === pattern[j]) j++;
    if (j === pattern.length) return i;
  }
  return -1;
}

const ascii = (s) => Array.from(s, (c) => c.charCodeAt(0) & 0xff);

// The file field of a multipart/form-data body, as a view of its bytes; null
// when the body holds none.
function formFile(bytes, contentType) {
  const m = /boundary=(?:"([^"]+)"|([^;\s]+))/i.exec(contentType);
  if (!m) return null;
  const delimiter = ascii('\r\n--' + (m[1] || m[2]));
  // The first delimiter may come without the CRLF before it.
  let at = indexOf(bytes, delimiter.slice(2), 0);
  while (at >= 0) {
    const headStart = at + delimiter.length - 2 + 2;       // past "--boundary\r\n"
    const headEnd = indexOf(bytes, ascii('\r\n\r\n'), headStart);
    if (headEnd < 0) return null;
    const head = String.fromCharCode(...bytes.subarray(headStart, headEnd));
    const end = indexOf(bytes, delimiter, headEnd + 4);
    if (end < 0) return null;
    if (/name="picture"/i.test(head) && /filename=/i.test(head)) return bytes.subarray(headEnd + 4, end);
    at = end + 2;
  }
  return null;
}

function escapeHtml(s) {
  return String(s).replace(/[&<>"']/g, (c) => ({
    '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;'
  })[c]);
}

function page(notice) {
  let list = '';
  for (const [number, picture] of Array.from(pictures).reverse()) {
    list += '<li><a href="picture/' + number + '"><img src="picture/' + number + '" alt="picture ' + number +
      '"></a><span>' + escapeHtml(picture.type + ', ' + picture.bytes.length + ' bytes') + '</span></li>\n';
  }
  return {
    status: notice ? 415 : 200,
    headers: {'Content-Type': 'text/html; charset=utf-8'},
    body: '<!DOCTYPE html>\n<html><head><meta charset="utf-8"><title>Pictures</title>\n' +
      '<meta name="viewport" content="width=device-width, initial-scale=1">\n' +
      '<style>body { font-family: system-ui, sans-serif; max-width: 40rem; margin: 2rem auto; padding: 0 1rem; }\n' +
      '#pictures { list-style: none; padding: 0; display: grid; gap: 1rem; }\n' +
      '#pictures img { max-width: 100%; max-height: 12rem; display: block; }</style></head>\n' +
      '<body><h1>Pictures</h1>\n' + (notice ? '<p class="notice">' + escapeHtml(notice) + '</p>\n' : '') +
      '<form method="post" action="upload" enctype="multipart/form-data">\n' +
      '<input type="file" name="picture" accept="image/png,image/jpeg,image/gif,image/webp" required>\n' +
      '<button type="submit">Upload</button>\n</form>\n' +
      '<ul id="pictures">\n' + (list || '<li>No pictures yet.</li>\n') + '</ul></body></html>\n'
  };
}

function upload(request) {
  const contentType = request.headers['content-type'] || '';
  const fromForm = /^multipart\/form-data/i.test(contentType);
  const bytes = fromForm ? formFile(request.bytes, contentType) : request.bytes;
  const type = bytes ? imageType(bytes) : null;
  if (type === null) {
    const why = 'That is not a PNG, JPEG, GIF or WebP image.';
    return fromForm ? page(why) : {status: 415, body: why + '\n'};
  }
  const number = next++;
  // A copy of just the picture's bytes, not the whole form around them.
  pictures.set(number, {type, bytes: bytes.slice(), time: Date.now()});
  while (pictures.size > KEPT) pictures.delete(pictures.keys().next().value);
  if (fromForm) return {status: 303, headers: {Location: './'}, body: ''};
  return {status: 201, headers: {Location: 'picture/' + number}, body: 'picture/' + number + '\n'};
}

function handleRequest(request) {
  if (request.path === '/') {
    if (request.method !== 'GET' && request.method !== 'HEAD') {
      return {status: 405, headers: {Allow: 'GET, HEAD'}, body: 'Method Not Allowed\n'};
    }
    return page();
  }
  if (request.path === '/upload') {
    if (request.method !== 'POST' && request.method !== 'PUT') {
      return {status: 405, headers: {Allow: 'POST, PUT'}, body: 'Method Not Allowed\n'};
    }
    return upload(request);
  }
  const m = /^\/picture\/([0-9]{1,9})$/.exec(request.path);
  const picture = m ? pictures.get(Number(m[1])) : undefined;
  if (picture === undefined) return {status: 404, body: 'Not Found\n'};
  return {
    headers: {'Content-Type': picture.type, 'X-Content-Type-Options': 'nosniff',
      'Cache-Control': 'max-age=3600'},
    body: picture.bytes
  };
}

exports = {handleRequest};
