import { test } from 'node:test';
import assert from 'node:assert/strict';
import { deliver, invoke, listen, openUrl } from '../src/bridge.ts';
import {
  asTextForm, CommandError, errorDetail, SentenceError, errorKind, errorText, needsSignInAgain, needsUnlock, operationErrorText, withDetail,
} from '../src/lib/errors.ts';

const FULL = 'ディスクの空き容量が足りないため保存できませんでした。空き容量を増やしてから再試行してください。';

// A rejection as the bridge gives it: the back end's text and its kind.
const rejected = (text, kind) => (e) => e instanceof CommandError && e.message === text && e.kind === kind;

test('in the app: {"cmd","args"} posted as text; the envelope resolves or rejects with the text and its kind', async () => {
  const posted = [];
  const replies = [{ ok: true, value: 'pong' }, '{"ok":false,"error":"Command nope not allowed by ACL","kind":"internal"}', { ok: true }, 'garbage'];
  globalThis.window = { webkit: { messageHandlers: { ipc: { postMessage: async (m) => { posted.push(m); return replies.shift(); } } } } };
  assert.equal(await invoke('ping', {}), 'pong');
  await assert.rejects(invoke('ping', {}), rejected('Command nope not allowed by ACL', 'internal'));
  assert.equal(await openUrl('https://x.example/'), undefined);
  await assert.rejects(invoke('ping', {}), rejected('ipc: unreadable reply', 'internal'));
  assert.deepEqual(posted.map((m) => JSON.parse(m)), [
    { cmd: 'ping', args: {} }, { cmd: 'ping', args: {} }, { cmd: 'plugin:opener|open_url', args: { url: 'https://x.example/' } }, { cmd: 'ping', args: {} },
  ]);
  delete globalThis.window;
});

test('a rejection carries the form of its text; none, or one the page does not know, is raw', async () => {
  const replies = [
    '{"ok":false,"error":"ログインをキャンセルしました","kind":"auth","form":"sentence"}',
    '{"ok":false,"error":"not dispatched: 切れました。","kind":"offline","form":"sentence_with_list_hint"}',
    '{"ok":false,"error":"sqlite: busy","kind":"store"}',
    '{"ok":false,"error":"キャンセル","kind":"auth","form":"later"}',
  ];
  globalThis.window = { webkit: { messageHandlers: { ipc: { postMessage: async () => replies.shift() } } } };
  const forms = [];
  for (let i = 0; i < 4; i++) await invoke('ping', {}).catch((e) => forms.push(e instanceof CommandError ? e.form : null));
  assert.deepEqual(forms, ['sentence', 'sentence_with_list_hint', 'raw', 'raw']);
  delete globalThis.window;
});

test('in the app: the shell answers as the rejection\'s message text; a rejection that is no envelope is a failure', async () => {
  const replies = [
    new Error('{"ok":true,"value":{"added":2}}'),
    new Error('{"ok":false,"error":"not signed in: a@x.com","kind":"unexpected"}'),
    new Error('{"ok":false,"error":"oauth: invalid_grant","kind":"sign_in_again"}'),
    // A kind the page does not know, or none, is unexpected.
    new Error('{"ok":false,"error":"sqlite: busy","kind":"later"}'),
    new Error('the view went away'),
    'not an Error',
  ];
  globalThis.window = { webkit: { messageHandlers: { ipc: { postMessage: async () => { throw replies.shift(); } } } } };
  assert.deepEqual(await invoke('sync_now', { account: 'a@x.com' }), { added: 2 });
  await assert.rejects(invoke('sync_now', { account: 'a@x.com' }), rejected('not signed in: a@x.com', 'unexpected'));
  await assert.rejects(invoke('sync_now', { account: 'a@x.com' }), rejected('oauth: invalid_grant', 'sign_in_again'));
  await assert.rejects(invoke('sync_now', { account: 'a@x.com' }), rejected('sqlite: busy', 'unexpected'));
  await assert.rejects(invoke('sync_now', { account: 'a@x.com' }), rejected('ipc: unreadable reply', 'internal'));
  await assert.rejects(invoke('sync_now', { account: 'a@x.com' }), rejected('not an Error', 'unexpected'));
  delete globalThis.window;
});

test('in the harness: POST /ipc with the same envelope', async () => {
  const seen = [];
  globalThis.window = {};
  const realFetch = globalThis.fetch;
  globalThis.fetch = async (url, init) => {
    seen.push([url, init.method, JSON.parse(init.body), init.headers['X-Quillory-Sent']]);
    return new Response(JSON.stringify({ ok: false, error: 'not signed in: a@x.com', kind: 'auth' }), { status: 200 });
  };
  try {
    await assert.rejects(invoke('sync_now', { account: 'a@x.com' }), rejected('not signed in: a@x.com', 'auth'));
    await assert.rejects(invoke('net_offline', {}), rejected('not signed in: a@x.com', 'auth'));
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

test('failure texts shown: sentences as they come, raw texts with the Japanese sentence of their kind before them', () => {
  const expired = 'auth: oauth: Server returned error response: invalid_grant: Token has been expired or revoked.';
  const cases = [
    // The back end's own sentences (its form says so), also with a detail after them.
    ['ログインをキャンセルしました', 'auth', 'ログインをキャンセルしました', 'sentence'],
    ['アカウントは追加しましたが同期に失敗しました: transport: refused', 'unexpected', 'アカウントは追加しましたが同期に失敗しました: transport: refused', 'sentence'],
    ['Gmail API の利用上限に達しました。しばらく待ってから再試行してください', 'gmail_unavailable', 'Gmail API の利用上限に達しました。しばらく待ってから再試行してください', 'sentence'],
    [expired, 'sign_in_again', `Google へのログインの有効期限が切れたか、取り消されています。このアカウントでもう一度ログインしてください。詳細: ${expired}`],
    ['auth: token store: locked', 'auth', 'Google の認証に失敗しました。詳細: auth: token store: locked'],
    ['unauthorized', 'auth', 'Google の認証に失敗しました。詳細: unauthorized'],
    ['csrf state mismatch', 'auth', 'Google の認証に失敗しました。詳細: csrf state mismatch'],
    ['transport: connection refused', 'offline', 'Gmail に接続できませんでした。ネットワーク接続を確認してください。詳細: transport: connection refused'],
    ['not dispatched: offline', 'offline', 'Gmail に接続できませんでした。ネットワーク接続を確認してください。詳細: not dispatched: offline'],
    ['http 500: backend error', 'gmail_unavailable', 'Gmail が一時的に応答できませんでした。しばらくしてから再試行してください。詳細: http 500: backend error'],
    ['http 400: bad request', 'gmail', 'Gmail から想定外の応答がありました。詳細: http 400: bad request'],
    ['not found', 'gmail', 'Gmail から想定外の応答がありました。詳細: not found'],
    ['sqlite: database is locked', 'store', 'メールの保存データを読み書きできませんでした。詳細: sqlite: database is locked'],
    // A full disk, from SQLite or the system, is said as such.
    ['sqlite: database or disk is full', 'disk_full', `${FULL}詳細: sqlite: database or disk is full`],
    ['io: No space left on device (os error 28)', 'disk_full', `${FULL}詳細: io: No space left on device (os error 28)`],
    ['store: write failed: ENOSPC', 'disk_full', `${FULL}詳細: store: write failed: ENOSPC`],
    ['timed out waiting for connection', 'store', 'メールの保存データを読み書きできませんでした。詳細: timed out waiting for connection'],
    ['io: disk full', 'io', 'ファイルを読み書きできませんでした。詳細: io: disk full'],
    ['ipc: HTTP 502', 'internal', 'アプリ内部の処理に失敗しました。詳細: ipc: HTTP 502'],
    ['invalid args `account` for command `labels_list`: command labels_list missing required key account', 'internal',
      'アプリ内部の処理に失敗しました。詳細: invalid args `account` for command `labels_list`: command labels_list missing required key account'],
    ['Command ping not allowed by ACL', 'internal', 'アプリ内部の処理に失敗しました。詳細: Command ping not allowed by ACL'],
    ['disk full', 'unexpected', '予期しないエラーが発生しました。詳細: disk full'],
    ['', 'unexpected', '予期しないエラーが発生しました。'],
  ];
  for (const [raw, kind, shown, form = 'raw'] of cases) {
    assert.equal(errorText(new CommandError(raw, kind, form)), shown, raw);
    assert.equal(errorText(raw, kind, form), shown, raw);
  }
  // A caller's own sentence keeps the raw text after it; a full disk is said in Japanese first.
  assert.equal(withDetail('下書きを保存できませんでした。', new CommandError('sqlite: database is locked', 'store')), '下書きを保存できませんでした。sqlite: database is locked');
  assert.equal(withDetail('下書きを保存できませんでした。', new CommandError('sqlite: database or disk is full', 'disk_full')),
    `下書きを保存できませんでした。${FULL}詳細: sqlite: database or disk is full`);
  // A queued operation's failure drops the hint that suits a list only; the rest is errorText's.
  const hint = '一覧の末尾までスクロールすると再試行します。';
  for (const [raw, kind, form, shown] of [
    [`not dispatched: Gmail への接続が切れました。${hint}`, 'offline', 'sentence_with_list_hint', 'not dispatched: Gmail への接続が切れました。'],
    [`送信結果が不明です。Gmail への接続がタイムアウトしました。${hint}`, 'offline', 'sentence_with_list_hint', '送信結果が不明です。Gmail への接続がタイムアウトしました。'],
    ['transport: connection reset', 'offline', 'raw', 'Gmail に接続できませんでした。ネットワーク接続を確認してください。詳細: transport: connection reset'],
    ['Gmail が拒否しました', 'gmail', 'sentence', 'Gmail が拒否しました'],
  ]) {
    assert.equal(operationErrorText(raw, kind, form), shown, raw);
    assert.equal(operationErrorText(new CommandError(raw, kind, form)), shown, raw);
  }
  const lost = new CommandError(`not dispatched: Gmail への接続が切れました。${hint}`, 'offline', 'sentence_with_list_hint');
  assert.equal(errorText(lost), `not dispatched: Gmail への接続が切れました。${hint}`);
  // The page's own sentence is shown as it is; anything else thrown is unexpected.
  assert.equal(errorText(new SentenceError('メールリンクではありません')), 'メールリンクではありません');
  assert.equal(errorText(new Error('boom')), '予期しないエラーが発生しました。詳細: boom');
  assert.equal(errorText(null), '予期しないエラーが発生しました。詳細: null');
  // Only an expired or revoked sign-in offers signing in again.
  assert.ok(needsSignInAgain(errorKind(new CommandError(expired, 'sign_in_again'))));
  assert.ok(!needsSignInAgain(errorKind(new CommandError('unauthorized', 'auth'))));
  assert.ok(!needsSignInAgain(errorKind(new CommandError('ログインをキャンセルしました', 'auth'))));
});

test('the kind and the form decide, never the text: its sentence and what is offered', () => {
  // A text that reads like another kind is shown with its own kind's
  // sentence; a text that looks like a sentence (or not) is shown as its form says.
  const hint = '一覧の末尾までスクロールすると再試行します。';
  const cases = [
    ['auth: oauth: invalid_grant', 'auth', 'raw', 'Google の認証に失敗しました。詳細: auth: oauth: invalid_grant', false, false],
    ['transport: refused', 'store', 'raw', 'メールの保存データを読み書きできませんでした。詳細: transport: refused', false, false],
    ['sqlite: database or disk is full', 'store', 'raw', 'メールの保存データを読み書きできませんでした。詳細: sqlite: database or disk is full', false, false],
    ['token expired', 'sign_in_again', 'raw', 'Google へのログインの有効期限が切れたか、取り消されています。このアカウントでもう一度ログインしてください。詳細: token expired', true, false],
    ['Keychain を利用できません。', 'auth', 'sentence', 'Keychain を利用できません。', false, false],
    ['keyring locked', 'keyring_locked', 'raw', 'Google の認証に失敗しました。詳細: keyring locked', false, true],
    ['キーリングを開けません', 'keyring_locked', 'sentence', 'キーリングを開けません', false, true],
    ['キーリングを開けません', 'keyring_locked', 'raw', 'Google の認証に失敗しました。詳細: キーリングを開けません', false, true],
    ['Sign in once more.', 'auth', 'sentence', 'Sign in once more.', false, false],
    [`Gmail への接続が切れました。${hint}`, 'offline', 'bogus', `Gmail に接続できませんでした。ネットワーク接続を確認してください。詳細: Gmail への接続が切れました。${hint}`, false, false],
  ];
  for (const [raw, kind, form, shown, signIn, unlock] of cases) {
    const e = new CommandError(raw, kind, asTextForm(form));
    assert.equal(errorText(e), shown, raw);
    assert.equal(needsSignInAgain(errorKind(e)), signIn, raw);
    assert.equal(needsUnlock(errorKind(e)), unlock, raw);
  }
  assert.equal(withDetail('保存できませんでした。', new CommandError('io: write', 'disk_full')), `保存できませんでした。${FULL}詳細: io: write`);
  // Neither a bare text nor an unknown kind offers anything.
  for (const e of ['invalid_grant', new Error('invalid_grant'), { message: 'x', kind: 'bogus' }]) {
    assert.equal(errorKind(e), 'unexpected');
  }
});
