// A guestbook: a page with a form; entries are kept in the store, so they
// survive restarts of the host.
'use strict';
const MAX_ENTRIES = 200;
const SHOWN = 100;
let sequence = 0;

function escapeHtml(s) {
  return s.replace(/[&<>"']/g, (c) => ({
    '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;'
  })[c]);
}

function parseForm(body) {
  const fields = {};
  for (const pair of body.split('&')) {
    const eq = pair.indexOf('=');
    if (eq < 0) continue;
    const decode = (s) => {
      try {
        return decodeURIComponent(s.replace(/\+/g, ' '));
      } catch {
        return '';
      }
    };
    fields[decode(pair.slice(0, eq))] = decode(pair.slice(eq + 1));
  }
  return fields;
}

async function entryKeys() {
  return (await store.getAll()).filter((k) => k.startsWith('entry/')).sort();
}


async function page(notice) {
  const keys = (await entryKeys()).reverse().slice(0, SHOWN);
  const values = await Promise.all(keys.map((k) => store.get(k)));
  let list = '';
  for (const value of values) {
    if (value === undefined) continue;
    const entry = JSON.parse(value);
    list += '<li class="entry"><strong class="name">' + escapeHtml(entry.name) + '</strong> ' +
      '<time>' + escapeHtml(new Date(entry.time).toISOString().slice(0, 16).replace('T', ' ')) +
      '</time><p class="message">' + escapeHtml(entry.message) + '</p></li>\n';
  }
  return {
    status: notice ? 400 : 200,
    headers: {'Content-Type': 'text/html; charset=utf-8'},
    body: '<!DOCTYPE html>\n<html><head><meta charset="utf-8"><title>Guestbook</title>\n' +
      '<meta name="viewport" content="width=device-width, initial-scale=1">\n' +
      // Served by the host from this app's public/ folder.
      '<link rel="stylesheet" href="style.css">\n<link rel="icon" href="favicon.ico">\n</head>\n' +
      '<body><header><img src="logo.png" alt="" width="48" height="48"><h1>Guestbook</h1></header>\n' +
      (notice ? '<p class="notice">' + escapeHtml(notice) + '</p>\n' : '') +
      '<form method="post" action="sign">\n' +
      '<label>Name <input name="name" maxlength="100" required></label>\n' +
      '<label>Message <textarea name="message" maxlength="2000" required></textarea></label>\n' +
      '<button type="submit">Sign</button>\n</form>\n' +
      '<ul id="entries">\n' + (list || '<li>No entries yet.</li>\n') + '</ul></body></html>\n'
  };
}

async function sign(body) {
  const form = parseForm(body);
  const name = (form.name || '').trim().slice(0, 100);
  const message = (form.message || '').trim().slice(0, 2000);
  if (!name || !message) return page('Please give a name and a message.');
  const time = Date.now();
  sequence += 1;
  const key = 'entry/' + String(time).padStart(15, '0') + '-' +
    String(sequence).padStart(6, '0') + Math.random().toString(36).slice(2, 8);
  await store.set(key, JSON.stringify({name, message, time}));
  const keys = await entryKeys();
  for (const old of keys.slice(0, Math.max(0, keys.length - MAX_ENTRIES))) await store.remove(old);
  log('new entry from', name);
  return {status: 303, headers: {Location: './'}, body: ''};
}

exports = {
  handleRequest(request) {
    if (request.path === '/' && (request.method === 'GET' || request.method === 'HEAD')) return page();
    if (request.path === '/sign' && request.method === 'POST') return sign(request.body);
    if (request.path === '/sign') return {status: 405, headers: {Allow: 'POST'}, body: 'Use the form.\n'};
    return {status: 404, body: 'Not found.\n'};
  }
};
