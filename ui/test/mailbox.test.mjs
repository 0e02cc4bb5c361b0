// The mailbox's decisions and loads through a scripted bridge: the gestures'
// thresholds, the action→command table and whom actions act on, paging with
// the exhausted flag, the first paging, pull-to-refresh, the menu's sync,
// remote search and reload fall-backs.
import { test, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { Page } from '../src/state/page.ts';
import { startPage } from '../src/shell/boot.ts';
import { emptyText } from '../src/mailbox/ThreadList.tsx';
import { swipeAction, pullStep, pullRefreshes, isSwipe } from '../src/mailbox/gestures.ts';
import { runAction, changeLabel } from '../src/mailbox/actions.ts';
import { openLabel, pageMore, pullRefresh, menuSync, reloadList, searchInput, searchRemote } from '../src/mailbox/list.ts';
import { deferred, failure, fakeBridge, installWindow, mailbox, settle, thread, undoOpen } from './fake.mjs';

let stops = [];
beforeEach(() => { installWindow(1280); });
afterEach(() => { for (const s of stops) s(); stops = []; });

async function boot(extra = {}) {
  const b = fakeBridge(mailbox(extra));
  const p = new Page(b, 1280);
  stops.push(startPage(p));
  await settle();
  return { p, b };
}
const after = (b, n) => b.calls.slice(n);
const only = (b, n, ...names) => after(b, n).filter(([c]) => names.includes(c));
const ids = (n, from = 0) => Array.from({ length: n }, (_, i) => thread(`t${from + i}`));

test('swipe: 30 % of the row\'s width acts, 29 % does not; "swipe:left" swaps the sides', () => {
  const cases = [
    // [offset, width, swap, action]
    [29, 100, false, null],
    [30, 100, false, 'archive'],
    [-30, 100, false, 'trash'],
    [30, 100, true, 'trash'],
    [-30, 100, true, 'archive'],
    [-29.9, 100, true, null],
    [111, 370, false, 'archive'],
    [110, 370, false, null],
    [500, 0, false, null],
    [0, 100, false, null],
  ];
  for (const [offset, width, swap, want] of cases) assert.equal(swipeAction(offset, width, swap), want, `${offset}/${width}/${swap}`);
  assert.equal(isSwipe(-5, 4), true);
  assert.equal(isSwipe(4, 4), false);
});

test('pull: upward wheel at the top grows the distance up to 96; 64 refreshes, 63 does not', () => {
  const cases = [
    // [distance, scrollTop, deltaX, deltaY, enabled, step]
    [0, 0, 0, -40, true, { kind: 'pull', distance: 40 }],
    [40, 1, 0, -23, true, { kind: 'pull', distance: 63 }],
    [63, 0, 0, -200, true, { kind: 'pull', distance: 96 }],
    [0, 0, 0, 40, true, { kind: 'ignore' }],
    [0, 0, -50, -40, true, { kind: 'ignore' }],
    [0, 0, 0, -40, false, { kind: 'ignore' }],
    [30, 2, 0, -40, true, { kind: 'reset' }],
    [0, 2, 0, -40, true, { kind: 'ignore' }],
  ];
  for (const [d, top, dx, dy, on, want] of cases) assert.deepEqual(pullStep(d, top, dx, dy, on), want, JSON.stringify([d, top, dx, dy, on]));
  assert.equal(pullRefreshes(63), false);
  assert.equal(pullRefreshes(64), true);
  assert.equal(pullRefreshes(96), true);
});

test('the action→command table, the undo texts and whom each source acts on', async () => {
  const enq = { opId: 7, undoUntil: undoOpen(), deduplicated: false };
  const rows = [
    thread('u1', { isUnread: true, labels: ['INBOX', 'UNREAD'] }),
    thread('r1'),
    thread('s1', { isStarred: true, labels: ['INBOX', 'STARRED'] }),
    thread('s2', { isStarred: true, labels: ['INBOX', 'STARRED'] }),
    thread('x1', { labels: ['TRASH'] }),
  ];
  const cases = [
    // [checked, selected, action, source, command, args beyond account, text]
    [['u1', 'r1'], null, 'archive', { from: 'keys' }, 'thread_modify', { threadIds: ['u1', 'r1'], add: [], remove: ['INBOX'] }, '2 件をアーカイブしました'],
    [[], 'r1', 'archive', { from: 'keys' }, 'thread_modify', { threadIds: ['r1'], add: [], remove: ['INBOX'] }, '1 件をアーカイブしました'],
    [['u1'], 'r1', 'archive', { from: 'row', id: 's1' }, 'thread_modify', { threadIds: ['s1'], add: [], remove: ['INBOX'] }, '1 件をアーカイブしました'],
    [[], 'x1', 'trash', { from: 'keys' }, 'thread_untrash', { threadIds: ['x1'] }, '1 件を復元しました'],
    [['x1', 'r1'], null, 'trash', { from: 'keys' }, 'thread_trash', { threadIds: ['x1', 'r1'] }, '2 件をゴミ箱に入れました'],
    [['u1'], null, 'read', { from: 'keys' }, 'thread_mark_read', { threadIds: ['u1'] }, '1 件を既読にしました'],
    [['r1'], null, 'unread', { from: 'keys' }, 'thread_modify', { threadIds: ['r1'], add: ['UNREAD'], remove: [] }, '1 件を未読にしました'],
    [[], null, 'toggleRead', { from: 'row', id: 'u1' }, 'thread_modify', { threadIds: ['u1'], add: [], remove: ['UNREAD'] }, '1 件を既読にしました'],
    [[], null, 'toggleRead', { from: 'row', id: 'r1' }, 'thread_modify', { threadIds: ['r1'], add: ['UNREAD'], remove: [] }, '1 件を未読にしました'],
    [[], 'r1', 'star', { from: 'keys' }, 'thread_modify', { threadIds: ['r1'], add: ['STARRED'], remove: [] }, 'スターを付けました'],
    [['s1', 'r1'], null, 'star', { from: 'keys' }, 'thread_modify', { threadIds: ['s1', 'r1'], add: ['STARRED'], remove: [] }, '2 件にスターを付けました'],
    [['s1', 's2'], null, 'star', { from: 'keys' }, 'thread_modify', { threadIds: ['s1', 's2'], add: [], remove: ['STARRED'] }, '2 件のスターを外しました'],
    [[], 's1', 'star', { from: 'keys' }, 'thread_modify', { threadIds: ['s1'], add: [], remove: ['STARRED'] }, 'スターを外しました'],
    [[], 'r1', 'spam', { from: 'keys' }, 'thread_mark_spam', { threadIds: ['r1'] }, '1 件を迷惑メールにしました'],
  ];
  for (const [checked, selected, action, source, cmd, args, text] of cases) {
    const { p, b } = await boot({
      threads_list: { items: rows, nextCursor: null },
      thread_modify: enq, thread_trash: enq, thread_untrash: enq, thread_mark_read: enq, thread_mark_spam: enq,
    });
    p.set({ selection: { checked, thread: selected }, status: { banner: 'old' } });
    const n = b.calls.length;
    await runAction(p, action, source);
    await settle();
    const label = `${action} ${JSON.stringify(source)} on ${checked}/${selected}`;
    const sent = only(b, n, 'thread_modify', 'thread_trash', 'thread_untrash', 'thread_mark_read', 'thread_mark_spam');
    assert.deepEqual(sent, [[cmd, { account: 'me@x.com', ...args }]], label);
    assert.equal(p.s.status.bar?.text, text, label);
    assert.equal(p.s.status.bar?.opId, 7, label);
    assert.deepEqual(p.s.selection.checked, [], label);
    assert.equal(p.s.status.banner, '', label);
    assert.ok(only(b, n, 'threads_list').length >= 1, `${label}: reloaded`);
  }
});

test('the open thread is judged by the reader\'s labels; the reader\'s source needs the selected thread shown', async () => {
  const enq = { opId: 2, undoUntil: undoOpen(), deduplicated: false };
  const { p, b } = await boot({ thread_modify: enq, thread_untrash: enq, thread_trash: enq, thread_mark_read: enq,
    thread_get: { id: 't1', subject: 's', labels: ['TRASH', 'STARRED'], messages: [], needsRemoteContent: false } });
  const n = b.calls.length;
  await runAction(p, 'archive', { from: 'reader' });
  await changeLabel(p, 'Label_1', true);
  assert.deepEqual(after(b, n), []);
  p.set({ selection: { thread: 't1' }, reader: { detail: { id: 't1', subject: 's', labels: ['TRASH', 'STARRED'], messages: [], needsRemoteContent: false }, detailFor: { account: 'me@x.com', threadId: 't1' } } });
  const m = b.calls.length;
  await runAction(p, 'trash', { from: 'reader' });
  await runAction(p, 'star', { from: 'keys' });
  p.set({ selection: { thread: 't1' }, reader: { detail: { id: 't1', subject: 's', labels: ['INBOX'], messages: [], needsRemoteContent: false }, detailFor: { account: 'me@x.com', threadId: 't1' } } });
  await changeLabel(p, 'Label_1', false);
  assert.deepEqual(only(b, m, 'thread_untrash', 'thread_trash', 'thread_modify'), [
    ['thread_untrash', { account: 'me@x.com', threadIds: ['t1'] }],
    ['thread_modify', { account: 'me@x.com', threadIds: ['t1'], add: [], remove: ['STARRED'] }],
    ['thread_modify', { account: 'me@x.com', threadIds: ['t1'], add: [], remove: ['Label_1'] }],
  ]);
  assert.equal(p.s.status.bar?.text, 'ラベルを更新しました');
});

test('a failing action: its text in the banner, rows and checks unchanged, no undo bar', async () => {
  const { p, b } = await boot({ thread_modify: () => { throw failure('transport: connection refused', 'offline'); } });
  p.set({ selection: { checked: ['t1', 't3'] } });
  const n = b.calls.length;
  await runAction(p, 'archive', { from: 'keys' });
  assert.equal(p.s.status.banner, 'Gmail に接続できませんでした。ネットワーク接続を確認してください。詳細: transport: connection refused');
  assert.deepEqual(p.s.selection.checked, ['t1', 't3']);
  assert.deepEqual(p.s.list.threads.map((t) => t.id), ['t1', 't2', 't3']);
  assert.equal(p.s.status.bar, null);
  assert.deepEqual(only(b, n, 'threads_list'), []);
});

test('an action answered after an account switch applies nothing', async () => {
  const held = deferred();
  const { p } = await boot({ thread_modify: () => held.promise });
  p.set({ selection: { checked: ['t1'] } });
  const run = runAction(p, 'archive', { from: 'keys' });
  await settle(5);
  p.set({ accounts: { current: 'other@x.com' } });
  held.resolve({ opId: 4, undoUntil: undoOpen(), deduplicated: false });
  await run;
  assert.equal(p.s.status.bar, null);
  assert.deepEqual(p.s.selection.checked, ['t1']);
});

test('paging: a cursor appends unseen ids; an empty cursor page falls through to fetch-more; 0 exhausts the label', async () => {
  const pages = [
    { items: [...ids(2, 49), ...ids(50, 50)], nextCursor: 'c2' }, // t49, t50 are already listed
    { items: [], nextCursor: null },
  ];
  const { p, b } = await boot({ threads_list: ({ cursor }) => (cursor ? pages.shift() : { items: ids(51), nextCursor: 'c1' }) });
  assert.equal(p.s.list.threads.length, 51);
  const n = b.calls.length;
  await pageMore(p);
  assert.deepEqual(only(b, n, 'threads_list', 'threads_fetch_more').map(([, a]) => a),
    [{ account: 'me@x.com', labelId: 'INBOX', cursor: 'c1', limit: 50 }]);
  assert.equal(p.s.list.threads.length, 100);
  assert.equal(new Set(p.s.list.threads.map((t) => t.id)).size, 100);
  assert.equal(p.s.list.cursor, 'c2');
  assert.equal(p.s.list.phase, 'idle');
  const m = b.calls.length;
  await pageMore(p);
  assert.deepEqual(only(b, m, 'threads_list', 'threads_fetch_more').map(([c, a]) => [c, a]), [
    ['threads_list', { account: 'me@x.com', labelId: 'INBOX', cursor: 'c2', limit: 50 }],
    ['threads_fetch_more', { account: 'me@x.com', labelId: 'INBOX' }],
  ]);
  assert.equal(p.s.list.exhausted, true);
  const k = b.calls.length;
  await pageMore(p);
  await pageMore(p);
  assert.deepEqual(after(b, k), []);
  // Opening the label again clears the flag.
  await openLabel(p, 'INBOX');
  assert.equal(p.s.list.exhausted, false);
});

test('paging waits for a running reload, and a reload that fails ends a paging it overtook', async () => {
  const { p, b } = await boot({ threads_list: { items: ids(50), nextCursor: 'c1' } });
  // A reload runs (a change elsewhere): scrolling to the end meanwhile pages nothing, so its rows show.
  const reload = deferred();
  b.answers.threads_list = ({ cursor }) => (cursor ? { items: ids(10, 60), nextCursor: null } : reload.promise);
  const n = b.calls.length;
  const reloaded = reloadList(p);
  await settle(5);
  await pageMore(p);
  assert.deepEqual(only(b, n, 'threads_list').map(([, a]) => a.cursor ?? null), [null]);
  // The reload read the first 50 rows again; the loaded row beyond them
  // stays, and so does the cursor after it.
  reload.resolve({ items: [thread('new'), ...ids(49)], nextCursor: 'c2' });
  await reloaded;
  assert.equal(p.s.list.threads[0].id, 'new');
  assert.equal(p.s.list.threads.length, 51);
  await pageMore(p);
  assert.deepEqual(only(b, n, 'threads_list').map(([, a]) => a.cursor ?? null), [null, 'c1']);
  assert.equal(p.s.list.threads.length, 61);
  assert.equal(p.s.list.threads[0].id, 'new');

  // A paging overtaken by a reload that then fails: the paging state ends and paging goes on later.
  const page = deferred();
  b.answers.threads_list = ({ cursor }) => (cursor ? page.promise : Promise.reject('reload failed'));
  p.set({ list: { cursor: 'c3' } });
  const paging = pageMore(p);
  await settle(5);
  assert.equal(p.s.list.phase, 'paging');
  await reloadList(p);
  assert.equal(p.s.status.banner, '予期しないエラーが発生しました。詳細: reload failed');
  page.resolve({ items: ids(5, 200), nextCursor: null });
  await paging;
  assert.equal(p.s.list.phase, 'idle');
  assert.equal(p.s.list.threads.length, 61);
  b.answers.threads_list = ({ cursor }) => (cursor ? { items: ids(5, 300), nextCursor: null } : { items: [], nextCursor: null });
  await pageMore(p);
  assert.equal(p.s.list.threads.length, 66);
});

test('paging without a cursor: fetch-more adds n, the rows after the last one are asked for, the others marked stale', async () => {
  const { p, b } = await boot({ threads_list: { items: ids(40), nextCursor: null } });
  assert.equal(p.s.list.threads.length, 40);
  assert.equal(p.s.list.cursor, null);
  b.answers.threads_fetch_more = ({ bootstrapOnly }) => ({ added: bootstrapOnly ? 0 : 7 });
  b.answers.threads_list = ({ cursor }) => ({ items: cursor ? ids(7, 40) : ids(40), nextCursor: null });
  const n = b.calls.length;
  await pageMore(p);
  const last = p.s.list.threads[39];
  assert.deepEqual(only(b, n, 'threads_list').map(([, a]) => a),
    [{ account: 'me@x.com', labelId: 'INBOX', cursor: { lastMessageAt: last.lastMessageAt, threadId: last.id }, limit: 50 }]);
  assert.equal(p.s.list.threads.length, 47);
  assert.equal(p.s.list.exhausted, false);
  // The fetch may have changed loaded threads: those are read again when they show.
  assert.equal(p.work.list.fresh.stale('t0'), true);
  assert.equal(p.work.list.fresh.stale('t40'), false);
});

test('the first paging: bootstrap fetch-more adding n reloads with at least rows + n; its failure reaches the banner and asks net_offline', async () => {
  const { p, b } = await boot({
    threads_fetch_more: ({ bootstrapOnly }) => ({ added: bootstrapOnly ? 12 : 0 }),
    threads_list: ({ limit }) => ({ items: ids(Math.min(limit, 100)), nextCursor: null }),
  });
  const first = b.calls.find(([c, a]) => c === 'threads_fetch_more');
  assert.deepEqual(first[1], { account: 'me@x.com', labelId: 'INBOX', bootstrapOnly: true });
  // At boot the synchronisation's reload and the first paging's meet: the minimum still holds.
  const limits = b.calls.filter(([c]) => c === 'threads_list').map(([, a]) => a.limit);
  assert.equal(limits[0], 50);
  assert.ok(limits.includes(62), JSON.stringify(limits));
  assert.equal(p.s.list.threads.length, 62);
  b.answers.threads_fetch_more = () => { throw failure('http 503: backendError', 'gmail_unavailable'); };
  b.answers.net_offline = true;
  const n = b.calls.length;
  await openLabel(p, 'SENT');
  await settle();
  assert.equal(p.s.status.banner, 'Gmail が一時的に応答できませんでした。しばらくしてから再試行してください。詳細: http 503: backendError');
  assert.equal(only(b, n, 'net_offline').length, 1);
  assert.equal(p.s.status.offline, true);
  assert.equal(p.s.list.label, 'SENT');
  assert.equal(p.s.list.threads.length, 50);
});

test('pull-to-refresh: sync_now then the rows in view (the top here); a failure asks net_offline', async () => {
  const { p, b } = await boot({ threads_list: ({ limit }) => ({ items: ids(Math.min(limit, 80)), nextCursor: null }) });
  b.answers.threads_fetch_more = { added: 0 };
  p.set({ list: { threads: ids(70) }, status: { banner: 'old', offline: true } });
  const n = b.calls.length;
  await pullRefresh(p);
  assert.deepEqual(after(b, n).map(([c, a]) => (c === 'threads_list' ? [c, a.limit] : c)),
    ['sync_now', 'auth_list_accounts', 'labels_list', ['threads_list', 50]]);
  assert.equal(p.s.list.threads.length, 70);
  assert.equal(p.s.status.offline, false);
  assert.equal(p.s.status.banner, '');
  assert.equal(p.s.list.phase, 'idle');
  b.answers.sync_now = () => { throw failure('not dispatched: offline', 'offline'); };
  b.answers.net_offline = true;
  const m = b.calls.length;
  await pullRefresh(p);
  assert.deepEqual(after(b, m).map(([c]) => c), ['sync_now', 'net_offline']);
  assert.equal(p.s.status.banner, 'Gmail に接続できませんでした。ネットワーク接続を確認してください。詳細: not dispatched: offline');
  assert.equal(p.s.status.offline, true);
  assert.equal(p.s.list.threads.length, 70);
});

test('the menu\'s sync: the label opens, sync_now, added 0 clears the banner, the label loads again', async () => {
  const { p, b } = await boot();
  p.set({ status: { banner: 'old' } });
  const n = b.calls.length;
  await menuSync(p);
  await settle();
  const names = after(b, n).map(([c]) => c).filter((c) => c !== 'threads_fetch_more');
  assert.deepEqual(names, ['labels_list', 'threads_list', 'auth_list_accounts', 'op_failure_get', 'sync_now',
    'labels_list', 'threads_list', 'auth_list_accounts', 'op_failure_get']);
  assert.equal(p.s.status.banner, '');
  assert.equal(p.s.list.phase, 'idle');
});

test('search: Enter searches remotely; a blank text opens the label again; reloads repeat the search in its mode', async () => {
  const { p, b } = await boot({ search_local: [thread('l1')], search_remote: [thread('r1'), thread('r2')] });
  await searchInput(p, ' 請求書 ');
  assert.deepEqual(p.s.list.threads.map((t) => t.id), ['l1']);
  const n = b.calls.length;
  await searchRemote(p);
  assert.deepEqual(after(b, n), [['search_remote', { account: 'me@x.com', query: ' 請求書 ' }]]);
  assert.deepEqual(p.s.list.threads.map((t) => t.id), ['r1', 'r2']);
  const m = b.calls.length;
  await reloadList(p);
  assert.deepEqual(after(b, m).map(([c]) => c), ['auth_list_accounts', 'labels_list', 'search_remote']);
  const k = b.calls.length;
  await searchInput(p, '   ');
  assert.equal(p.s.search.active, false);
  assert.equal(p.s.search.query, '');
  assert.ok(only(b, k, 'threads_list').length === 1);
  assert.equal(only(b, k, 'search_local', 'search_remote').length, 0);
  const j = b.calls.length;
  await searchRemote(p);
  assert.deepEqual(after(b, j), []);
});

test('a change while a label is opening lists the label\'s top, whatever the change names', async () => {
  const cases = [
    // [what, the event's payload]
    ['no thread named (the labels alone)', { threadIds: [] }],
    ['a thread named', { threadIds: ['s3'] }],
    ['everything changed', { threadIds: [], invalidateAll: true }],
  ];
  for (const [what, change] of cases) {
    const sent = Array.from({ length: 60 }, (_, i) => thread(`s${i}`, { labels: ['SENT'] }));
    const { p, b } = await boot({
      threads_list: ({ labelId, limit }) => (labelId === 'SENT'
        ? { items: sent.slice(0, limit), nextCursor: null } : { items: ids(3), nextCursor: null }),
      threads_fetch_more: { added: 0 },
    });
    // The open's rows are held; the change's reload overtakes it.
    const held = deferred();
    const answer = b.answers.threads_list;
    b.answers.threads_list = (a) => (a.labelId === 'SENT' && !a.threadIds && !a.cursor && a.limit === 50 && !held.used
      ? (held.used = true, held.promise) : answer(a));
    const opening = openLabel(p, 'SENT');
    await settle();
    b.emit('threads:changed', { account: 'me@x.com', invalidateAll: false, labelsChanged: true, source: 'periodic', ...change });
    await settle();
    held.resolve({ items: sent.slice(0, 50), nextCursor: null });
    await opening;
    await settle();
    assert.equal(p.s.list.label, 'SENT', what);
    assert.equal(p.s.list.phase, 'idle', what);
    assert.deepEqual(p.s.list.threads.map((r) => r.id), sent.slice(0, 50).map((r) => r.id), what);
  }
});

test('a reload of a label that vanished, or of a category without a tab, lists the inbox', async () => {
  const { p, b } = await boot();
  for (const label of ['Label_gone', 'CATEGORY_SOCIAL']) {
    p.set({ list: { label, threads: ids(120) } });
    const n = b.calls.length;
    await reloadList(p);
    // The inbox's first page, as when it is opened, whatever the rows loaded before.
    assert.deepEqual(only(b, n, 'threads_list').map(([, a]) => [a.labelId, a.limit]), [['INBOX', 50]], label);
    assert.equal(p.s.list.label, 'INBOX');
  }
});

test('typing a search while a label loads or a page is fetched ends their loading state', async () => {
  const { p, b } = await boot({ search_local: [thread('l1')] });
  const held = deferred();
  b.answers.threads_list = () => held.promise;
  const opening = openLabel(p, 'SENT');
  await settle(5);
  assert.equal(p.s.list.phase, 'loading');
  await searchInput(p, 'a');
  held.resolve({ items: [thread('s1')], nextCursor: null });
  await opening;
  assert.equal(p.s.list.phase, 'idle');
  assert.deepEqual(p.s.list.threads.map((t) => t.id), ['l1']);

  await searchInput(p, '');
  await settle();
  const page = deferred();
  b.answers.threads_list = ({ cursor }) => (cursor ? page.promise : { items: [thread('t1')], nextCursor: 'c1' });
  await openLabel(p, 'INBOX');
  const paging = pageMore(p);
  await settle(5);
  assert.equal(p.s.list.phase, 'paging');
  await searchInput(p, 'b');
  page.resolve({ items: [thread('t2')], nextCursor: null });
  await paging;
  assert.equal(p.s.list.phase, 'idle');
});

test('empty list texts', () => {
  const draft = { localId: 'd1' };
  const cases = [
    // [listState, local drafts, unread filter, label, text]
    ['loading', [], false, 'SENT', '受信トレイを同期しています…'],
    ['loading', [draft], false, 'DRAFT', 'メールはありません'],
    ['idle', [], true, 'INBOX', '未読のメールはありません'],
    ['idle', [], true, 'Label_1', '未読のメールはありません'],
    ['idle', [], false, 'INBOX', '受信トレイは空です'],
    ['idle', [], false, 'CATEGORY_SOCIAL', '受信トレイは空です'],
    ['paging', [], false, 'TRASH', 'メールはありません'],
  ];
  for (const [listState, localDrafts, unreadOnly, label, want] of cases) {
    assert.equal(emptyText({ phase: listState, unreadOnly, label }, localDrafts), want, `${listState} ${label}`);
  }
  // A search with no hits names what was searched for, whatever the label.
  const searches = [
    // [listState, unread filter, label, query, text]
    ['idle', false, 'INBOX', '見積', '「見積」に一致するメールはありません'],
    ['idle', false, 'TRASH', '\u3000請求書 ', '「請求書」に一致するメールはありません'],
    ['idle', true, 'CATEGORY_SOCIAL', 'lunch', '「lunch」に一致する未読のメールはありません'],
    ['loading', false, 'INBOX', 'lunch', '受信トレイを同期しています…'],
  ];
  for (const [listState, unreadOnly, label, query, want] of searches) {
    assert.equal(emptyText({ phase: listState, unreadOnly, label }, [], { listed: true, query }), want, `${listState} ${query}`);
  }
});

test('the menu\'s sync after a failed open still synchronises and loads the label again; a newer load stops it', async () => {
  const { p, b } = await boot();
  let fails = 1;
  b.answers.labels_list = () => { if (fails-- > 0) throw failure('sqlite: database is locked', 'store'); return [{ id: 'INBOX', name: 'INBOX', type: 'system', messagesUnread: 0 }]; };
  b.answers.sync_now = { added: 3 };
  const n = b.calls.length;
  await menuSync(p);
  assert.deepEqual(after(b, n).map(([c]) => c), ['labels_list', 'sync_now', 'labels_list', 'threads_list', 'auth_list_accounts', 'op_failure_get']);
  assert.equal(p.s.status.banner, 'メールの保存データを読み書きできませんでした。詳細: sqlite: database is locked');
  assert.equal(p.s.list.threads.length, 3);
  const held = deferred();
  b.answers.labels_list = () => held.promise;
  const m = b.calls.length;
  const sync = menuSync(p);
  await settle(5);
  b.answers.labels_list = [{ id: 'INBOX', name: 'INBOX', type: 'system', messagesUnread: 0 }];
  await openLabel(p, 'SENT');
  held.resolve([]);
  await sync;
  assert.equal(only(b, m, 'sync_now').length, 0);
});

// A label's stored threads answering threads_list as the store does:
// newest first, after a cursor, limited to given threads, at most `limit`.
function listStore(rows) {
  const store = { rows };
  store.sorted = () => [...store.rows].sort((a, b) => b.lastMessageAt - a.lastMessageAt || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  store.answer = ({ cursor, limit = 50, threadIds }) => {
    let items = store.sorted();
    if (threadIds) items = items.filter((r) => threadIds.includes(r.id));
    if (cursor) items = items.filter((r) => r.lastMessageAt < cursor.lastMessageAt || (r.lastMessageAt === cursor.lastMessageAt && r.id > cursor.threadId));
    items = items.slice(0, limit);
    const last = items.at(-1);
    return { items: structuredClone(items), nextCursor: items.length === limit && last ? { lastMessageAt: last.lastMessageAt, threadId: last.id } : null };
  };
  /** What a reload of every loaded row would show. */
  store.reload = (n) => store.sorted().slice(0, Math.max(50, n));
  store.set = (id, change) => { store.rows = store.rows.map((r) => (r.id === id ? { ...r, ...change } : r)); };
  store.drop = (id) => { store.rows = store.rows.filter((r) => r.id !== id); };
  return store;
}

test('reloads ask for what changed: actions and named threads by id, rows that left replaced from beyond the last; the list stays what a full reload shows', async () => {
  const T = Date.now();
  const row = (i) => thread(`t${String(i).padStart(2, '0')}`, { lastMessageAt: T - i * 60_000 });
  const store = listStore(Array.from({ length: 60 }, (_, i) => row(i)));
  const enq = { opId: 3, undoUntil: Date.now() + 5000, deduplicated: false };
  const { p, b } = await boot({
    threads_list: (a) => store.answer(a), op_undo: true,
    thread_modify: ({ threadIds, add, remove }) => {
      for (const id of threadIds) {
        if (remove.includes('INBOX')) store.drop(id);
        if (add.includes('STARRED')) store.set(id, { isStarred: true, labels: ['INBOX', 'STARRED'] });
      }
      return enq;
    },
  });
  assert.equal(p.s.list.threads.length, 50);
  const steps = [
    ['archive a row', ['t03'], () => runAction(p, 'archive', { from: 'row', id: 't03' })],
    ['star two checked rows', ['t05', 't07'], () => { p.set({ selection: { checked: ['t05', 't07'] } }); return runAction(p, 'star', { from: 'keys' }); }],
    ['undo the star (the store answers it)', ['t05', 't07'], async () => {
      const { undoBar } = await import('../src/shell/statusActions.ts');
      store.set('t05', { isStarred: false, labels: ['INBOX'] });
      store.set('t07', { isStarred: false, labels: ['INBOX'] });
      return undoBar(p);
    }],
    ['"threads:changed": a new thread on top, a subject, one out of the inbox', ['new', 't09', 't11'], async () => {
      store.rows.push(thread('new', { lastMessageAt: T + 60_000 }));
      store.set('t09', { subject: 'changed' });
      store.drop('t11');
      b.emit('threads:changed', { account: 'me@x.com', threadIds: ['new', 't09', 't11'], invalidateAll: false, labelsChanged: false, source: 'periodic' });
      await settle();
    }],
  ];
  for (const [name, changed, run] of steps) {
    const n = b.calls.length;
    await run();
    await settle();
    const lists = only(b, n, 'threads_list').map(([, a]) => a);
    // The changed threads by id, and at most a few rows after the last loaded one.
    assert.deepEqual(lists.filter((a) => a.threadIds).map((a) => [...a.threadIds].sort()), [[...changed].sort()], name);
    for (const a of lists.filter((x) => !x.threadIds)) assert.ok(a.cursor && a.limit <= 2 * changed.length, `${name}: ${JSON.stringify(a)}`);
    assert.deepEqual(p.s.list.threads, store.reload(p.s.list.threads.length), name);
  }
  assert.equal(p.s.list.threads.length, 50);
  assert.equal(p.s.list.threads[0].id, 'new');
});

test('a change nobody named reads the rows rendered again and marks the others stale, read as they show', async () => {
  const T = Date.now();
  const store = listStore(Array.from({ length: 120 }, (_, i) => thread(`t${String(i).padStart(3, '0')}`, { lastMessageAt: T - i * 60_000 })));
  const { p, b } = await boot({ threads_list: (a) => store.answer(a) });
  await pageMore(p);
  assert.equal(p.s.list.threads.length, 100);
  // The rows 60 to 79 are rendered; behind the page's back t000 and t070 change, t071 leaves.
  const { rowsRendered } = await import('../src/mailbox/refresh.ts');
  rowsRendered(p, 't060', 't079');
  store.set('t000', { subject: 'top changed' });
  store.set('t070', { subject: 'changed in view' });
  store.drop('t071');
  const n = b.calls.length;
  b.emit('threads:changed', { account: 'me@x.com', threadIds: [], invalidateAll: true, labelsChanged: true, source: 'periodic' });
  await settle();
  const [read] = only(b, n, 'threads_list').map(([, a]) => a);
  assert.deepEqual(read, { account: 'me@x.com', labelId: 'INBOX', cursor: { lastMessageAt: T - 59 * 60_000, threadId: 't059' }, limit: 50 });
  const shown = p.s.list.threads;
  assert.equal(shown.find((r) => r.id === 't070').subject, 'changed in view');
  assert.equal(shown.some((r) => r.id === 't071'), false);
  assert.equal(shown.find((r) => r.id === 't000').subject, 'subject t000', 'a row out of view stays as loaded');
  assert.equal(p.work.list.fresh.stale('t000'), true);
  assert.equal(p.work.list.fresh.stale('t070'), false);
  assert.equal(shown.length, 110, 'the list keeps its rows, and the run read past the last one adds what it found');
  // The top comes into view: its stale rows are read again, and the list is what a full reload shows.
  const { refreshInView } = await import('../src/mailbox/refresh.ts');
  rowsRendered(p, 't000', 't040');
  const m = b.calls.length;
  refreshInView(p);
  await settle();
  assert.deepEqual(only(b, m, 'threads_list').map(([, a]) => [a.cursor ?? null, a.limit]), [[null, 50]]);
  assert.deepEqual(p.s.list.threads, store.reload(110));
  // Nothing stale in view: nothing is read.
  const k = b.calls.length;
  refreshInView(p);
  await settle();
  assert.deepEqual(only(b, k, 'threads_list'), []);
});

test('stale rows read while a paging is on its way end that paging: the list can page again', async () => {
  const T = Date.now();
  const store = listStore(Array.from({ length: 160 }, (_, i) => thread(`t${String(i).padStart(3, '0')}`, { lastMessageAt: T - i * 60_000 })));
  let held = null;
  const { p, b } = await boot({
    threads_list: (a) => (held && a.cursor?.threadId === 't099' ? held.then(() => store.answer(a)) : store.answer(a)),
  });
  await pageMore(p);
  const { rowsRendered, refreshInView } = await import('../src/mailbox/refresh.ts');
  rowsRendered(p, 't000', 't040');
  b.emit('threads:changed', { account: 'me@x.com', threadIds: [], invalidateAll: true, labelsChanged: false, source: 'periodic' });
  await settle();
  // At the end of the list, whose rows are stale: the next page is asked
  // for, and the stale rows are read before it is answered.
  rowsRendered(p, 't080', 't099');
  let release;
  held = new Promise((r) => { release = r; });
  const paging = pageMore(p);
  assert.equal(p.s.list.phase, 'paging');
  refreshInView(p);
  await settle();
  release();
  await paging;
  await settle();
  assert.equal(p.s.list.phase, 'idle');
  assert.equal(p.work.list.fresh.stale('t090'), false);
  held = null;
  await pageMore(p);
  assert.deepEqual(p.s.list.threads.map((r) => r.id), store.reload(150).map((r) => r.id));
});
