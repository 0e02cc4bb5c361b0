// The bridge and the page's policy in the real web view: commands and their
// refusals, byte-exact replies and events, the content-security policy,
// navigation, new windows, remote images and inline images.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { after, before, test } from 'node:test';
import { App, LIMIT_MS, until } from './harness.mjs';

let app;
let server;
const hits = [];
const GIF = Buffer.from('R0lGODlhAQABAIAAAAAAAP///ywAAAAAAQABAAACAUwAOw==', 'base64');

before(async () => {
  server = createServer((req, res) => {
    hits.push(req.url);
    res.writeHead(200, { 'Content-Type': req.url.endsWith('.gif') ? 'image/gif' : 'text/html' });
    res.end(req.url.endsWith('.gif') ? GIF : '<p>outside</p>');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  app = await App.start({ windowState: '{"w":900,"h":700,"x":30,"y":40,"maximized":false}' });
});

after(async () => {
  await app?.stop();
  server?.close();
});

const origin = () => `http://127.0.0.1:${server.address().port}`;

test('the window opens with its saved size and position', async () => {
  const rect = await app.driver.windowRect();
  assert.deepEqual([rect.width, rect.height, rect.x, rect.y], [900, 700, 30, 40]);
});

test('commands answer in the envelope; names outside the table are refused', async () => {
  assert.deepEqual(await app.invoke('ping'), { ok: true, value: 'pong' });
  assert.deepEqual(await app.invoke('nope'), { ok: false, error: 'Command nope not allowed by ACL', kind: 'internal' });
  assert.deepEqual(await app.invoke('Ping'), { ok: false, error: 'Command Ping not allowed by ACL', kind: 'internal' });
  assert.deepEqual(await app.invoke('labels_list'), {
    ok: false,
    error: 'invalid args `account` for command `labels_list`: command labels_list missing required key account',
    kind: 'internal',
  });
  assert.deepEqual(await app.invoke('plugin:event|listen', { event: 'draft-flush' }), { ok: true, value: null });
  assert.deepEqual(await app.invoke('plugin:event|emit', { event: 'draft-flush' }),
    { ok: false, error: 'Command plugin:event|emit not allowed by ACL', kind: 'internal' });
  assert.deepEqual(await app.invoke('plugin:opener|open_url', { url: 'file:///etc/passwd' }),
    { ok: false, error: 'url not allowed by the opener scope', kind: 'unexpected' });
});

test('a message that is not text carries a bytes payload', async () => {
  const text = await app.driver.executeAsync(
    `const done = arguments[0];
     window.webkit.messageHandlers.ipc.postMessage({ cmd: 'labels_list', args: new Uint8Array([1, 2, 3]) })
       .then((v) => done('resolved: ' + v), (e) => done(e instanceof Error ? e.message : 'rejected: ' + e));`);
  assert.deepEqual(JSON.parse(text), {
    ok: false,
    error: 'command labels_list expected a value for key account but the IPC call used a bytes payload',
    kind: 'internal',
  });
});

test('replies and events arrive byte-exact', async () => {
  const tricky = 'q"uote\' back\\slash \\" \u2028 \u2029 </script><!-- 日本語 😀 \t';
  const refused = await app.invoke(tricky);
  assert.equal(refused.error, `Command ${tricky} not allowed by ACL`);

  await app.recordEvents();
  const payload = JSON.stringify({ text: tricky, n: 1 });
  // Every event the page listens to, each with a payload of its own shape.
  const sent = [
    ['threads:changed', JSON.stringify({ account: tricky, threadIds: [tricky], invalidateAll: false, labelsChanged: true, source: 'periodic' })],
    ['op-completed', JSON.stringify({ account: tricky, opId: 42 })],
    ['op-failed', JSON.stringify({ account: 'a@example.com', opId: 1, error: tricky })],
    ['net-offline', 'true'],
    ['menu-command', JSON.stringify(tricky)],
    ['draft-flush', 'false'],
    ['notification-activated', JSON.stringify({ account: 'a@example.com', threadId: tricky })],
    ['threads:changed', payload],
  ];
  for (const [event, p] of sent) assert.equal(await app.hook({ op: 'emit', event, payload: p }), 'ok');
  // The background workers report the network once a minute (no account
  // here: "false"); what was sent must arrive, byte-exact and in order.
  const got = await app.driver.executeAsync(
    `const done = arguments[1];
     const poll = () => {
       const got = window.__events.filter(([name, p]) => !(name === 'net-offline' && p === 'false'));
       if (got.length >= arguments[0]) done(got); else setTimeout(poll, 20);
     };
     poll();`, [sent.length]);
  assert.deepEqual(got, sent);
  assert.equal(JSON.parse(got[7][1]).text, tricky);
});

test("the page's own script and style sheet load under the policy", async () => {
  const loaded = await app.driver.execute(
    `return { sheets: [...document.styleSheets].map((s) => s.cssRules.length), app: document.getElementById('app').childElementCount }`);
  assert.equal(loaded.sheets.length, 1);
  assert.ok(loaded.sheets[0] > 0, 'the style sheet has rules');
  assert.ok(loaded.app > 0, 'the script rendered into #app');
});

test('an injected inline script is blocked by the policy', async () => {
  const result = await app.driver.executeAsync(
    `const done = arguments[0];
     document.addEventListener('securitypolicyviolation',
       (e) => done({ directive: e.violatedDirective, marker: window.__marker === undefined ? 'unset' : 'set' }),
       { once: true });
     const s = document.createElement('script');
     s.textContent = 'window.__marker = 1';
     document.head.appendChild(s);`);
  assert.deepEqual(result, { directive: 'script-src-elem', marker: 'unset' });
});

test('the main frame stays on the page; no request leaves for a refused navigation', async () => {
  const page = await app.driver.url();
  assert.equal(page, 'quillory://localhost/index.html');
  // A refused navigation never loads: the short page-load limit only ends
  // the driver's wait for it. The later tests get the safety net back.
  await app.driver.timeouts({ pageLoad: 1500 });
  try {
    for (const target of [`${origin()}/navigate`, 'file:///etc/hostname']) {
      await assert.rejects(app.driver.navigate(target));
      assert.equal(await app.driver.url(), page, target);
    }
  } finally {
    await app.driver.timeouts({ pageLoad: LIMIT_MS });
  }
  const opened = await app.driver.execute(`return String(window.open(arguments[0]))`, [`${origin()}/window`]);
  assert.equal(opened, 'null');
  assert.equal((await app.driver.handles()).length, 1);
  assert.equal(await app.driver.url(), page);
  assert.deepEqual(hits.filter((h) => !h.endsWith('.gif')), []);
});

test('an http image loads', async () => {
  const result = await app.driver.executeAsync(
    `const done = arguments[1];
     const img = new Image();
     img.onload = () => done('load ' + img.naturalWidth);
     img.onerror = () => done('error');
     img.src = arguments[0];`, [`${origin()}/pixel.gif`]);
  assert.equal(result, 'load 1');
  assert.ok(hits.includes('/pixel.gif'));
});

test('an inline image loads in the page through its mail-cid URL; an unknown token does not', async () => {
  const url = await app.hook({ op: 'inline-image' });
  assert.match(url, /^mail-cid:\/\/localhost\/[0-9a-f-]{36}$/);
  const load = (src) => app.driver.executeAsync(
    `const done = arguments[1];
     const img = new Image();
     img.onload = () => done('load ' + img.naturalWidth);
     img.onerror = () => done('error');
     img.src = arguments[0];`, [src]);
  assert.equal(await load(url), 'load 1');
  assert.equal(await load('mail-cid://localhost/0f6e2b1c-2a8e-4c5e-9d3a-7b6f5e4d3c2b'), 'error');
});

test('the page itself answers "draft-flush": SIGTERM ends the process with 0', async () => {
  await app.driver.refresh();  // the page's own event entry point again
  await until('the page', () =>
    app.driver.execute("return document.documentElement.dataset.listening === 'true'"));
  process.kill(app.pid, 'SIGTERM');
  assert.deepEqual(await app.exit(), { code: 0, signal: null });
  assert.doesNotMatch(app.logText(), /exit_protocol\.cpp/, 'app_finish_exit came before the deadline');
});
