import { test } from 'node:test';
import assert from 'node:assert/strict';
import { deliver, invoke, listen, openUrl } from '../src/bridge.ts';
import { errorDetail, errorText, needsSignInAgain } from '../src/lib/errors.ts';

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

test('in the app: the shell answers as the rejection\'s message text; a rejection that is no envelope is a failure', async () => {
  const replies = [
    new Error('{"ok":true,"value":{"added":2}}'),
    new Error('{"ok":false,"error":"not signed in: a@x.com"}'),
    new Error('the view went away'),
    'not an Error',
  ];
  globalThis.window = { webkit: { messageHandlers: { ipc: { postMessage: async () => { throw replies.shift(); } } } } };
  assert.deepEqual(await invoke('sync_now', { account: 'a@x.com' }), { added: 2 });
  await assert.rejects(invoke('sync_now', { account: 'a@x.com' }), (e) => e === 'not signed in: a@x.com');
  await assert.rejects(invoke('sync_now', { account: 'a@x.com' }), (e) => e === 'ipc: unreadable reply');
  await assert.rejects(invoke('sync_now', { account: 'a@x.com' }), (e) => e === 'not an Error');
  delete globalThis.window;
});

test('in the harness: POST /ipc with the same envelope', async () => {
  const seen = [];
  globalThis.window = {};
  const realFetch = globalThis.fetch;
  globalThis.fetch = async (url, init) => {
    seen.push([url, init.method, JSON.parse(init.body), init.headers['X-Quillory-Sent']]);
    return new Response(JSON.stringify({ ok: false, error: 'not signed in: a@x.com' }), { status: 200 });
  };
  try {
    await assert.rejects(invoke('sync_now', { account: 'a@x.com' }), (e) => e === 'not signed in: a@x.com');
    await assert.rejects(invoke('net_offline', {}), (e) => e === 'not signed in: a@x.com');
    assert.deepEqual(seen.map(([url, method, body]) => [url, method, body]), [
      ['/ipc', 'POST', { cmd: 'sync_now', args: { account: 'a@x.com' } }],
      ['/ipc', 'POST', { cmd: 'net_offline', args: {} }],
    ]);
    // Numbered in the order sent, under one name of the page load.
    const [first, second] = seen.map((c) => c[3].split(' '));
    assert.equal(first[0], second[0]);
    assert.equal(Number(second[1]), Number(first[1]) + 1);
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

test('failure texts as they come', () => {
  assert.equal(errorDetail('text'), 'text');
  assert.equal(errorDetail(new Error('boom')), 'boom');
  assert.equal(errorDetail({ message: 'm' }), 'm');
  assert.equal(errorDetail(42), '42');
  assert.equal(errorDetail(null), 'null');
});

test('failure texts shown: Japanese as they come, any other with a Japanese sentence before it', () => {
  const expired = 'auth: oauth: Server returned error response: invalid_grant: Token has been expired or revoked.';
  const cases = [
    // The back end's own sentences, also with a detail after them.
    ['ログインをキャンセルしました', 'ログインをキャンセルしました'],
    ['アカウントは追加しましたが同期に失敗しました: transport: refused', 'アカウントは追加しましたが同期に失敗しました: transport: refused'],
    ['Gmail API の利用上限に達しました。しばらく待ってから再試行してください', 'Gmail API の利用上限に達しました。しばらく待ってから再試行してください'],
    [expired, `Google へのログインの有効期限が切れたか、取り消されています。このアカウントでもう一度ログインしてください。詳細: ${expired}`],
    ['auth: token store: locked', 'Google の認証に失敗しました。詳細: auth: token store: locked'],
    ['unauthorized', 'Google の認証に失敗しました。詳細: unauthorized'],
    ['csrf state mismatch', 'Google の認証に失敗しました。詳細: csrf state mismatch'],
    ['transport: connection refused', 'Gmail に接続できませんでした。ネットワーク接続を確認してください。詳細: transport: connection refused'],
    ['not dispatched: offline', 'Gmail に接続できませんでした。ネットワーク接続を確認してください。詳細: not dispatched: offline'],
    ['http 500: backend error', 'Gmail が一時的に応答できませんでした。しばらくしてから再試行してください。詳細: http 500: backend error'],
    ['http 400: bad request', 'Gmail から想定外の応答がありました。詳細: http 400: bad request'],
    ['not found', 'Gmail から想定外の応答がありました。詳細: not found'],
    ['sqlite: database is locked', 'メールの保存データを読み書きできませんでした。詳細: sqlite: database is locked'],
    ['timed out waiting for connection', 'メールの保存データを読み書きできませんでした。詳細: timed out waiting for connection'],
    ['io: disk full', 'ファイルを読み書きできませんでした。詳細: io: disk full'],
    ['ipc: HTTP 502', 'アプリ内部の処理に失敗しました。詳細: ipc: HTTP 502'],
    ['invalid args `account` for command `labels_list`: command labels_list missing required key account',
      'アプリ内部の処理に失敗しました。詳細: invalid args `account` for command `labels_list`: command labels_list missing required key account'],
    ['Command ping not allowed by ACL', 'アプリ内部の処理に失敗しました。詳細: Command ping not allowed by ACL'],
    ['disk full', '予期しないエラーが発生しました。詳細: disk full'],
    ['', '予期しないエラーが発生しました。'],
  ];
  for (const [raw, shown] of cases) assert.equal(errorText(raw), shown, raw);
  assert.equal(errorText(new Error('boom')), '予期しないエラーが発生しました。詳細: boom');
  assert.equal(errorText(null), '予期しないエラーが発生しました。詳細: null');
  // Only an expired or revoked sign-in offers signing in again, raw or shown.
  assert.ok(needsSignInAgain(expired));
  assert.ok(needsSignInAgain(errorText(expired)));
  assert.ok(!needsSignInAgain(errorText('unauthorized')));
  assert.ok(!needsSignInAgain('ログインをキャンセルしました'));
});
