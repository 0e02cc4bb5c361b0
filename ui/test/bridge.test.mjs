import { test } from 'node:test';
import assert from 'node:assert/strict';
import { deliver, invoke, listen, openUrl } from '../src/bridge.ts';
import { errorText } from '../src/lib/errors.ts';

test('in the app: {"cmd","args"} posted as text; the envelope resolves or rejects with the text', async () => {
  const posted = [];
  const replies = [{ ok: true, value: 'pong' }, '{"ok":false,"error":"Command nope not allowed by ACL"}', { ok: true }, 'garbage'];
  globalThis.window = { webkit: { messageHandlers: { ipc: { postMessage: async (m) => { posted.push(m); return replies.shift(); } } } } };
  assert.equal(await invoke('ping', {}), 'pong');
  await assert.rejects(invoke('ping', {}), (e) => e === 'Command nope not allowed by ACL');
  assert.equal(await openUrl('https://x.example/'), undefined);
  await assert.rejects(invoke('ping', {}), (e) => typeof e === 'string');
  assert.deepEqual(posted.map((m) => JSON.parse(m)), [
    { cmd: 'ping', args: {} }, { cmd: 'ping', args: {} }, { cmd: 'plugin:opener|open_url', args: { url: 'https://x.example/' } }, { cmd: 'ping', args: {} },
  ]);
  delete globalThis.window;
});

test('in the harness: POST /ipc with the same envelope', async () => {
  const seen = [];
  globalThis.window = {};
  const realFetch = globalThis.fetch;
  globalThis.fetch = async (url, init) => {
    seen.push([url, init.method, JSON.parse(init.body)]);
    return new Response(JSON.stringify({ ok: false, error: 'not signed in: a@x.com' }), { status: 200 });
  };
  try {
    await assert.rejects(invoke('sync_now', { account: 'a@x.com' }), (e) => e === 'not signed in: a@x.com');
    assert.deepEqual(seen, [['/ipc', 'POST', { cmd: 'sync_now', args: { account: 'a@x.com' } }]]);
  } finally {
    globalThis.fetch = realFetch;
    delete globalThis.window;
  }
});

test('events: only known names with well-typed payloads reach listeners', () => {
  globalThis.window = { webkit: { messageHandlers: { ipc: { postMessage: async () => ({ ok: true }) } } } };
  const got = [];
  const stop = listen('op-completed', (e) => got.push(e));
  deliver('op-completed', '{"account":"a@x.com","opId":12}');
  deliver('op-completed', '{"account":"a@x.com","opId":"12"}');
  deliver('op-completed', '{"account":5,"opId":12}');
  deliver('op-completed', '{"account":"a@x.com","opId":1.5}');
  deliver('op-completed', 'not json');
  deliver('unknown', '{}');
  stop();
  deliver('op-completed', '{"account":"a@x.com","opId":13}');
  assert.deepEqual(got, [{ account: 'a@x.com', opId: 12 }]);
  const flags = [];
  const off = listen('draft-flush', (v) => flags.push(v));
  deliver('draft-flush', 'true');
  deliver('draft-flush', '"true"');
  off();
  assert.deepEqual(flags, [true]);
  delete globalThis.window;
});

test('failure texts', () => {
  assert.equal(errorText('text'), 'text');
  assert.equal(errorText(new Error('boom')), 'boom');
  assert.equal(errorText({ message: 'm' }), 'm');
  assert.equal(errorText(42), '42');
  assert.equal(errorText(null), 'null');
});
