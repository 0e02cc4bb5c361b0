// The page's logic driven through a scripted bridge: boot, runners, events,
// status bar, lanes in use, actions, reader and composer rules.
import { test, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { Page } from '../src/state/page.ts';
import { startPage, EXIT_FLUSH_FAILED } from '../src/shell/boot.ts';
import { gotoLabel, openLabel, reloadList, searchInput } from '../src/mailbox/list.ts';
import { runAction } from '../src/mailbox/actions.ts';
import { closeReader, openThread } from '../src/reader/thread.ts';
import { signIn, switchAccount } from '../src/accounts/ops.ts';
import { requestSync } from '../src/mailbox/sync.ts';
import { openComposer, openMailto } from '../src/compose/open.ts';
import { changeDraft, sendComposer } from '../src/compose/edit.ts';
import { showUndoBar, showFailureBar } from '../src/shell/status.ts';
import { deferred, failure, fakeBridge, installWindow, mailbox, message, settle, thread, undoOpen } from './fake.mjs';

let stops = [];
beforeEach(() => { installWindow(1280); });
afterEach(() => { for (const s of stops) s(); stops = []; });

async function boot(answers, width = 1280) {
  const b = fakeBridge(answers);
  // No DOM here: a stand-in sanitiser (the real one is tested in Chromium).
  const p = new Page(b, width, { html: (h) => h.replace(/<script>.*?<\/script>/g, ''), text: (h) => h.replace(/<[^>]*>/g, '') });
  stops.push(startPage(p));
  await settle();
  return { p, b };
}

test('boot without an account shows only the sign-in view', async () => {
  const { p, b } = await boot(mailbox({ auth_list_accounts: [] }));
  assert.equal(p.s.accounts.current, null);
  assert.equal(b.count('labels_list'), 0);
  assert.equal(b.count('sync_now'), 0);
});

test('boot with accounts none of which is active opens the first, INBOX, then one sync', async () => {
  const accounts = [{ email: 'b@x.com', display_name: null, is_active: false, unread: 0 },
    { email: 'c@x.com', display_name: null, is_active: false, unread: 0 }];
  const { p, b } = await boot(mailbox({ auth_list_accounts: accounts }));
  assert.equal(p.s.accounts.current, 'b@x.com');
  const list = b.calls.find(([c]) => c === 'threads_list');
  assert.deepEqual(list[1], { account: 'b@x.com', labelId: 'INBOX', limit: 50 });
  assert.equal(b.count('sync_now'), 1);
  assert.equal(b.count('network_wake'), 0);
  assert.ok(b.names().indexOf('sync_now') > b.names().indexOf('threads_list'));
});

test('boot shows the notice of a replaced store once; none, or a failing read, shows nothing', async () => {
  const notice = 'メールデータベースが壊れていたため、新しく作り直しました。古いファイルは /d/mail.db.damaged-1 に保存してあります。';
  const noticeRead = (b) => b.calls.filter(([c, a]) => c === 'settings_get' && a.key === 'store:replaced-notice').length;
  const { p, b } = await boot(mailbox({ settings_get: (a) => (a.key === 'store:replaced-notice' ? notice : null) }));
  assert.equal(p.s.status.banner, notice);
  assert.equal(noticeRead(b), 1);
  const { p: q } = await boot(mailbox());
  assert.equal(q.s.status.banner, '');
  const { p: r } = await boot(mailbox({ settings_get: (a) => { if (a.key === 'store:replaced-notice') throw 'no store'; return null; } }));
  assert.equal(r.s.status.banner, '');
});

test('settings at boot: a failing read turns the swap off and keeps the defaults', async () => {
  const values = { 'swipe:left': '1', 'notify:enabled': '0', 'images:auto': '0', theme: 'blue', 'sync:interval': '180' };
  const { p } = await boot(mailbox({ settings_get: ({ key }) => values[key], autostart_get: () => { throw 'no'; } }));
  assert.deepEqual(p.s.settings.values, { swapSwipe: true, notify: false, imagesAuto: false, theme: 'auto', interval: '180', autostart: false });
  const { p: q } = await boot(mailbox({ settings_get: ({ key }) => { if (key === 'images:auto') throw 'x'; return values[key]; } }));
  assert.deepEqual(q.s.settings.values, { swapSwipe: false, notify: false, imagesAuto: true, theme: 'auto', interval: '60', autostart: false });
});

test('ten "threads:changed" at once reload at most twice; other accounts and mistyped payloads are ignored', async () => {
  const { p, b } = await boot(mailbox());
  const before = b.count('threads_list');
  const labelsBefore = b.count('labels_list');
  // No thread named: the labels alone are read again.
  for (let i = 0; i < 10; i++) b.emit('threads:changed', { account: 'me@x.com', threadIds: [], invalidateAll: false, labelsChanged: true, source: 'periodic' });
  await settle();
  const reloads = b.count('labels_list') - labelsBefore;
  assert.ok(reloads >= 1 && reloads <= 2, `reloads: ${reloads}`);
  assert.equal(b.count('threads_list'), before);
  // Named threads: the threads of all the events are read by id, in at most two reloads.
  for (let i = 0; i < 10; i++) b.emit('threads:changed', { account: 'me@x.com', threadIds: [`t${i}`], invalidateAll: false, labelsChanged: false, source: 'periodic' });
  await settle();
  const byId = b.calls.slice(0).filter(([c, a]) => c === 'threads_list' && a.threadIds);
  assert.ok(byId.length >= 1 && byId.length <= 2, `reloads: ${byId.length}`);
  assert.deepEqual(byId.flatMap(([, a]) => a.threadIds).sort(), Array.from({ length: 10 }, (_, i) => `t${i}`).sort());
  const mid = b.count('threads_list');
  b.emit('threads:changed', { account: 'other@x.com', threadIds: [] });
  b.emit('threads:changed', { account: 5 });
  b.emit('threads:changed', { account: '' });
  await settle();
  assert.equal(b.count('threads_list'), mid);
  assert.equal(p.s.accounts.current, 'me@x.com');
});

test('"draft-flush": exit only after a successful flush, never for false', async () => {
  const { p, b } = await boot(mailbox({ app_finish_exit: null, draft_save: null }));
  b.emit('draft-flush', false);
  await settle();
  assert.equal(b.count('app_finish_exit'), 0);
  b.emit('draft-flush', true);
  await settle();
  assert.equal(b.count('app_finish_exit'), 1);
  b.emit('draft-flush', 'yes');
  await settle();
  assert.equal(b.count('app_finish_exit'), 1);
  assert.equal(p.s.status.banner, '');
});

test('"draft-flush" true with a failing save: one attempt, the text, no exit', async () => {
  const { p, b } = await boot(mailbox({ app_finish_exit: null, draft_save: () => { throw 'sqlite: disk full'; } }));
  await openComposer(p, 'compose');
  changeDraft(p, { ...p.s.compose.composers[0], subject: 'x' });
  b.emit('draft-flush', true);
  await settle();
  assert.equal(p.s.status.banner, EXIT_FLUSH_FAILED + 'sqlite: disk full');
  assert.equal(p.s.status.banner.startsWith('下書きを保存できないため終了しませんでした。再試行してください。'), true);
  assert.equal(b.count('draft_save'), 1);
  assert.equal(b.count('app_finish_exit'), 0);
  p.saves.clearTimers();
});

test('the "online" event wakes the queue before the synchronisation', async () => {
  const { b } = await boot(mailbox());
  const start = b.calls.length;
  window.dispatchEvent(new Event('online'));
  await settle();
  const after = b.names().slice(start);
  assert.deepEqual(after.slice(0, 2), ['network_wake', 'sync_now']);
});

test('status bar: a past undoUntil shows no bar and removes a shown one; op-completed removes only its failure bar', async () => {
  const { p, b } = await boot(mailbox());
  showUndoBar(p, 'me@x.com', { opId: 1, undoUntil: undoOpen(), deduplicated: false }, '1 件をアーカイブしました');
  assert.equal(p.s.status.bar?.text, '1 件をアーカイブしました');
  showUndoBar(p, 'me@x.com', { opId: 2, undoUntil: Date.now() - 1, deduplicated: false }, 'x');
  assert.equal(p.s.status.bar, null);
  b.emit('op-failed', { account: 'me@x.com', opId: 12, error: '送信できませんでした' });
  assert.equal(p.s.status.bar?.kind, 'failure');
  b.emit('op-completed', { account: 'me@x.com', opId: 13 });
  b.emit('op-completed', { account: 'me@x.com', opId: '12' });
  assert.equal(p.s.status.bar?.kind, 'failure');
  b.emit('op-completed', { account: 'me@x.com', opId: 12 });
  assert.equal(p.s.status.bar, null);
  b.emit('op-failed', { account: 'other@x.com', opId: 14, error: 'e' });
  assert.equal(p.s.status.bar, null);
});

test('status bar: a failure shown while the next failure was being read stays when that read answers none', async () => {
  const { p, b } = await boot(mailbox());
  b.emit('op-failed', { account: 'me@x.com', opId: 12, error: '古い失敗' });
  const read = deferred();
  b.answers.op_failure_get = () => read.promise;
  b.emit('op-completed', { account: 'me@x.com', opId: 12 });
  assert.equal(p.s.status.bar, null);
  b.emit('op-failed', { account: 'me@x.com', opId: 14, error: '新しい失敗' });
  read.resolve(null);
  await settle();
  assert.equal(p.s.status.bar?.kind, 'failure');
  assert.equal(p.s.status.bar?.opId, 14);
});

test('undo: false shows the late text; true reloads the list', async () => {
  let undone = false;
  const { p, b } = await boot(mailbox({ op_undo: () => undone }));
  showUndoBar(p, 'me@x.com', { opId: 5, undoUntil: undoOpen(), deduplicated: false }, 't');
  const { undoBar } = await import('../src/shell/statusActions.ts');
  await undoBar(p);
  assert.equal(p.s.status.banner, '取り消し可能な時間を過ぎています。');
  undone = true;
  showUndoBar(p, 'me@x.com', { opId: 6, undoUntil: undoOpen(), deduplicated: false }, 't');
  const lists = b.count('threads_list');
  await undoBar(p);
  assert.equal(p.s.status.bar, null);
  assert.equal(b.count('threads_list'), lists + 1);
});

test('a held list answer is dropped once another label was opened', async () => {
  const { p, b } = await boot(mailbox());
  const held = deferred();
  b.answers.threads_list = ({ labelId }) => (labelId === 'STARRED' ? held.promise : { items: [thread('sent1')], nextCursor: null });
  const starred = openLabel(p, 'STARRED');
  await settle(5);
  await openLabel(p, 'SENT');
  held.resolve({ items: [thread('star1')], nextCursor: null });
  await starred;
  await settle();
  assert.equal(p.s.list.label, 'SENT');
  assert.deepEqual(p.s.list.threads.map((t) => t.id), ['sent1']);
});

test('going to the label already shown does nothing; a category without tabs shows the inbox', async () => {
  const { p, b } = await boot(mailbox());
  const n = b.calls.length;
  await gotoLabel(p, 'INBOX');
  assert.equal(b.calls.length, n);
  await gotoLabel(p, 'CATEGORY_SOCIAL');
  assert.equal(b.calls.length, n);
  assert.equal(p.s.list.label, 'INBOX');
});

test('local search: only the newest answer is shown', async () => {
  const { p, b } = await boot(mailbox());
  const held = deferred();
  b.answers.search_local = ({ query }) => (query === 'a' ? held.promise : [thread('ab1')]);
  const first = searchInput(p, 'a');
  await searchInput(p, 'ab');
  held.resolve([thread('a1')]);
  await first;
  assert.deepEqual(p.s.list.threads.map((t) => t.id), ['ab1']);
  assert.equal(b.count('search_local'), 2);
});

test('archiving three checked threads: one thread_modify, the undo text, unchecked', async () => {
  const { p, b } = await boot(mailbox({ thread_modify: { opId: 9, undoUntil: undoOpen(), deduplicated: false } }));
  p.set({ selection: { checked: ['t1', 't2', 't3'] } });
  await runAction(p, 'archive', { from: 'keys' });
  const mods = b.calls.filter(([c]) => c === 'thread_modify');
  assert.deepEqual(mods.map(([, a]) => a), [{ account: 'me@x.com', threadIds: ['t1', 't2', 't3'], add: [], remove: ['INBOX'] }]);
  assert.equal(p.s.status.bar?.text, '3 件をアーカイブしました');
  assert.deepEqual(p.s.selection.checked, []);
});

// Frames painted by hand: the callbacks wait until `paint` runs them.
function handFrames() {
  const waiting = [];
  globalThis.requestAnimationFrame = (cb) => waiting.push(cb);
  stops.push(() => { delete globalThis.requestAnimationFrame; });
  return {
    paint: async () => { for (const cb of waiting.splice(0)) cb(performance.now()); await new Promise((r) => setTimeout(r, 0)); await settle(); },
  };
}

test('an action shows its rows and bar first and reloads once that frame is painted; without frames it reloads all the same', async () => {
  for (const painting of [true, false]) {
    const frames = handFrames();
    const rows = [thread('t1'), thread('t2'), thread('t3')];
    const { p, b } = await boot(mailbox({
      threads_list: { items: rows, nextCursor: null }, thread_modify: { opId: 4, undoUntil: undoOpen(), deduplicated: false },
    }));
    const n = b.calls.length;
    b.answers.threads_list = { items: rows.slice(1), nextCursor: null };
    const done = runAction(p, 'archive', { from: 'row', id: 't1' });
    await settle();
    assert.deepEqual(p.s.list.threads.map((t) => t.id), ['t2', 't3']);
    assert.equal(p.s.status.bar?.text, '1 件をアーカイブしました');
    assert.deepEqual(b.calls.slice(n).map(([c]) => c), ['thread_modify']);
    // Waiting for its frame, the reload counts as running (the list is not settled).
    assert.equal(p.work.list.reloads.active, true);
    if (painting) await frames.paint();
    await done;
    assert.deepEqual(b.calls.slice(n).filter(([c]) => c === 'threads_list').map(([, a]) => a.threadIds), [['t1']]);
    assert.deepEqual(p.s.list.threads.map((t) => t.id), ['t2', 't3']);
    assert.equal(p.work.list.reloads.active, false);
  }
});

test('a thread that needs Gmail paints from the store first and asks Gmail once that frame is painted', async () => {
  const frames = handFrames();
  const stored = { id: 't1', subject: 's', labels: ['INBOX'], messages: [message('m1', 't1')], needsRemoteContent: true };
  const full = { ...stored, subject: 'full', needsRemoteContent: false };
  const { p, b } = await boot(mailbox({ thread_get: (a) => (a.cacheOnly ? stored : full) }));
  const n = b.calls.length;
  const opened = openThread(p, 't1');
  await settle();
  assert.equal(p.s.reader.detail?.subject, 's');
  assert.deepEqual(b.calls.slice(n).map(([c, a]) => [c, a.cacheOnly]), [['thread_get', true]]);
  await frames.paint();
  await opened;
  assert.deepEqual(b.calls.slice(n).map(([c, a]) => [c, a.cacheOnly]), [['thread_get', true], ['thread_get', false]]);
  assert.equal(p.s.reader.detail?.subject, 'full');
});

test('trash on a trashed selection untrashes, on a mixed one trashes all', async () => {
  const enq = { opId: 1, undoUntil: undoOpen(), deduplicated: false };
  const rows = [thread('t1', { labels: ['TRASH'] }), thread('t2', { labels: ['TRASH'] }), thread('t3')];
  const { p, b } = await boot(mailbox({ threads_list: { items: rows, nextCursor: null }, thread_trash: enq, thread_untrash: enq }));
  p.set({ selection: { checked: ['t1', 't2'] } });
  await runAction(p, 'trash', { from: 'keys' });
  p.set({ selection: { checked: ['t1', 't3'] } });
  await runAction(p, 'trash', { from: 'keys' });
  assert.deepEqual(b.calls.filter(([c]) => c === 'thread_untrash' || c === 'thread_trash').map(([c, a]) => [c, a.threadIds]),
    [['thread_untrash', ['t1', 't2']], ['thread_trash', ['t1', 't3']]]);
});

test('opening an unread thread marks it read without undo, before it loads, and reads the counts again', async () => {
  const rows = [thread('t1', { isUnread: true, labels: ['INBOX', 'UNREAD'] })];
  const detail = { id: 't1', subject: 's', labels: ['INBOX'], messages: [message('m1', 't1')], needsRemoteContent: false };
  const { p, b } = await boot(mailbox({
    threads_list: { items: rows, nextCursor: null }, thread_mark_read: { opId: 3, undoUntil: null, deduplicated: false }, thread_get: detail,
  }));
  const n = b.calls.length;
  await openThread(p, 't1');
  await settle();
  assert.deepEqual(b.calls.slice(n).map(([c, a]) => [c, a]), [
    ['thread_mark_read', { account: 'me@x.com', threadIds: ['t1'], undoable: false }],
    ['thread_get', { account: 'me@x.com', threadId: 't1', cacheOnly: true }],
    ['labels_list', { account: 'me@x.com' }],
    ['auth_list_accounts', {}],
  ]);
  assert.equal(p.s.status.bar, null);
  assert.equal(p.s.list.threads[0].isUnread, false);
  assert.equal(p.s.reader.detail?.id, 't1');
});

test('an unread thread paints from the store while its mark-read is on its way, shown as the mark leaves it; a failed mark fails the open', async () => {
  const rows = [thread('t1', { isUnread: true, labels: ['INBOX', 'UNREAD'] })];
  // The store answered before the mark was written: the thread and two of its messages still unread.
  const detail = {
    id: 't1', subject: 's', labels: ['INBOX', 'UNREAD'], needsRemoteContent: false,
    messages: [message('m1', 't1', { isUnread: true }), message('m2', 't1'), message('m3', 't1', { isUnread: true })],
  };
  for (const fails of [false, true]) {
    const mark = deferred();
    const { p } = await boot(mailbox({
      threads_list: { items: rows, nextCursor: null }, thread_mark_read: () => mark.promise, thread_get: detail,
    }));
    const opened = openThread(p, 't1');
    await settle();
    assert.deepEqual(p.s.reader.detail?.labels, ['INBOX'], 'painted before the mark answered');
    assert.deepEqual(p.s.reader.detail.messages.map((m) => m.isUnread), [false, false, false]);
    assert.equal(p.s.reader.loading, false);
    assert.equal(p.s.list.threads[0].isUnread, true, 'the row waits for the store');
    if (fails) mark.reject('store: busy'); else mark.resolve({ opId: 3, undoUntil: null, deduplicated: false });
    await opened;
    await settle();
    assert.equal(p.s.reader.detail === null, fails);
    assert.equal(p.s.list.threads[0].isUnread, fails);
    assert.equal(p.s.status.banner !== '', fails);
    assert.equal(p.s.status.bar, null);
  }
});

test('a mark-read that fails before the stored thread answers: the open fails, nothing is painted', async () => {
  const rows = [thread('t1', { isUnread: true, labels: ['INBOX', 'UNREAD'] })];
  const get = deferred();
  const { p } = await boot(mailbox({
    threads_list: { items: rows, nextCursor: null }, thread_mark_read: () => Promise.reject('store: busy'), thread_get: () => get.promise,
  }));
  const opened = openThread(p, 't1');
  await settle();
  get.resolve({ id: 't1', subject: 's', labels: ['INBOX'], messages: [message('m1', 't1')], needsRemoteContent: false });
  await opened;
  assert.equal(p.s.reader.detail, null);
  assert.notEqual(p.s.status.banner, '');
});

test('the counts read after opening reach the sidebar and the accounts; an answer overtaken by a reload is dropped', async () => {
  const rows = [thread('t1', { isUnread: true, labels: ['INBOX', 'UNREAD'] }), thread('t2', { isUnread: true, labels: ['INBOX', 'UNREAD'] })];
  const detail = (id) => ({ id, subject: 's', labels: ['INBOX'], messages: [message('m1', id)], needsRemoteContent: false });
  const counts = (n) => ({
    labels_list: [{ id: 'INBOX', name: 'INBOX', type: 'system', messagesUnread: n }],
    auth_list_accounts: [{ email: 'me@x.com', display_name: null, is_active: true, unread: n }],
  });
  const { p, b } = await boot(mailbox({
    ...counts(2), threads_list: { items: rows, nextCursor: null },
    thread_mark_read: { opId: 3, undoUntil: null, deduplicated: false }, thread_get: ({ threadId }) => detail(threadId),
  }));
  const shown = () => [p.s.list.labels[0].messagesUnread, p.s.accounts.list[0].unread];
  assert.deepEqual(shown(), [2, 2]);
  Object.assign(b.answers, counts(1));
  await openThread(p, 't1');
  await settle();
  assert.deepEqual(shown(), [1, 1]);

  // The next open's counts are slow; a reload meanwhile reads newer ones.
  const slow = deferred();
  b.answers.labels_list = () => slow.promise;
  await openThread(p, 't2');
  Object.assign(b.answers, counts(0));
  await reloadList(p);
  assert.deepEqual(shown(), [0, 0]);
  slow.resolve(counts(1).labels_list);
  await settle();
  assert.deepEqual(shown(), [0, 0]);
});

test('every reload that reads the labels brings the accounts\' totals; totals asked for before newer counts are dropped', async () => {
  const rows = ['t1', 't2', 't3', 't4'].map((id) => thread(id, { isUnread: true, labels: ['INBOX', 'UNREAD'] }));
  const counts = (n) => ({
    labels_list: [{ id: 'INBOX', name: 'INBOX', type: 'system', messagesUnread: n }],
    auth_list_accounts: [{ email: 'me@x.com', display_name: null, is_active: true, unread: n }],
  });
  const { p, b } = await boot(mailbox({
    ...counts(9), threads_list: ({ threadIds }) => ({ items: rows.filter((r) => !threadIds || threadIds.includes(r.id)), nextCursor: null }),
    thread_modify: { opId: 3, undoUntil: undoOpen(), deduplicated: false },
    thread_mark_read: { opId: 4, undoUntil: null, deduplicated: false },
    thread_get: ({ threadId }) => ({ id: threadId, subject: 's', labels: ['INBOX'], messages: [message('m1', threadId)], needsRemoteContent: false }),
  }));
  const shown = () => [p.s.list.labels[0].messagesUnread, p.s.accounts.list[0].unread];
  const changed = (threadIds, invalidateAll = false) => async () => {
    b.emit('threads:changed', { account: 'me@x.com', threadIds, invalidateAll, labelsChanged: true, source: 'periodic' });
    await settle();
  };
  const cases = [
    // [what, the reload it makes]
    ['an action (its threads by id)', () => runAction(p, 'archive', { from: 'row', id: 't1' })],
    ['an event naming a thread', changed(['t2'])],
    ['an event naming none (the labels alone)', changed([])],
    ['an event changing everything (the rows in view)', changed([], true)],
    ['a reload of everything', () => reloadList(p)],
  ];
  for (const [i, [what, reload]] of cases.entries()) {
    Object.assign(b.answers, counts(i));
    await reload();
    assert.deepEqual(shown(), [i, i], what);
  }

  // An action's totals still on their way when opening an unread thread reads newer ones.
  const held = deferred();
  b.answers.auth_list_accounts = () => held.promise;
  const archive = runAction(p, 'archive', { from: 'row', id: 't2' });
  await settle();
  assert.ok(b.calls.some(([c, a]) => c === 'threads_list' && a.threadIds?.includes('t2')));
  Object.assign(b.answers, counts(7));
  await openThread(p, 't3');
  await settle();
  assert.equal(p.s.accounts.list[0].unread, 7);
  held.resolve(counts(8).auth_list_accounts);
  await archive;
  await settle();
  assert.equal(p.s.accounts.list[0].unread, 7);
});

// The counts' fixture: the inbox's unread count n, beside a user label's and the bins'.
const inboxCounts = (n, extra = {}) => ({
  labels_list: [
    { id: 'INBOX', name: 'INBOX', type: 'system', messagesUnread: n },
    { id: 'SPAM', name: 'SPAM', type: 'system', messagesUnread: extra.SPAM ?? 0 },
    { id: 'TRASH', name: 'TRASH', type: 'system', messagesUnread: extra.TRASH ?? 0 },
    { id: 'STARRED', name: 'STARRED', type: 'system', messagesUnread: extra.STARRED ?? 0 },
    { id: 'L1', name: 'work', type: 'user', messagesUnread: extra.L1 ?? 0 },
  ],
  auth_list_accounts: [{ email: 'me@x.com', display_name: null, is_active: true, unread: n }],
});
const shownCounts = (p) => ({
  ...Object.fromEntries(p.s.list.labels.map((l) => [l.id, l.messagesUnread])),
  account: p.s.accounts.list[0].unread,
});

test('an action moves the unread counts in the render of its answer, its undo moves them back; the store\'s counts read next win', async () => {
  const rows = [
    thread('u1', { isUnread: true, labels: ['INBOX', 'UNREAD', 'L1'] }),
    thread('u2', { isUnread: true, labels: ['INBOX', 'UNREAD'] }),
    thread('r3', { messageCount: 2, labels: ['INBOX'] }),
    thread('s4', { isUnread: true, labels: ['SPAM', 'UNREAD'] }),
  ];
  const before = { INBOX: 4, SPAM: 1, TRASH: 0, STARRED: 0, L1: 1, account: 4 };
  const cases = [
    // [what, run, what the counts move by]
    ['opening an unread thread', (p) => openThread(p, 'u1'), { INBOX: -1, L1: -1, account: -1 }],
    ['marking one read', (p) => runAction(p, 'read', { from: 'row', id: 'u1' }), { INBOX: -1, L1: -1, account: -1 }],
    ['marking a read thread of two messages unread', (p) => runAction(p, 'unread', { from: 'row', id: 'r3' }), { INBOX: 2, account: 2 }],
    ['archiving an unread thread', (p) => runAction(p, 'archive', { from: 'row', id: 'u2' }), { INBOX: -1, account: -1 }],
    ['archiving a read thread', (p) => runAction(p, 'archive', { from: 'row', id: 'r3' }), {}],
    ['trashing an unread thread', (p) => runAction(p, 'trash', { from: 'row', id: 'u2' }), { INBOX: -1, TRASH: 1, account: -1 }],
    ['reporting an unread thread as spam', (p) => runAction(p, 'spam', { from: 'row', id: 'u1' }), { INBOX: -1, SPAM: 1, account: -1 }],
    ['an unread thread is not spam', (p) => runAction(p, 'notSpam', { from: 'row', id: 's4' }), { INBOX: 1, SPAM: -1, account: 1 }],
    ['starring an unread thread', (p) => runAction(p, 'star', { from: 'row', id: 'u2' }), { STARRED: 1 }],
  ];
  const by = (counts, change, sign) => Object.fromEntries(Object.entries(counts).map(([k, v]) => [k, v + sign * (change[k] ?? 0)]));
  for (const [what, run, moved] of cases) {
    const c = inboxCounts(4, { SPAM: 1, L1: 1 });
    const { p, b } = await boot(mailbox({
      ...c, threads_list: ({ threadIds }) => ({ items: rows.filter((r) => !threadIds || threadIds.includes(r.id)), nextCursor: null }),
      thread_modify: { opId: 3, undoUntil: undoOpen(), deduplicated: false },
      thread_mark_read: { opId: 3, undoUntil: undoOpen(), deduplicated: false },
      thread_trash: { opId: 3, undoUntil: undoOpen(), deduplicated: false },
      thread_mark_spam: { opId: 3, undoUntil: undoOpen(), deduplicated: false },
      thread_get: ({ threadId }) => ({ id: threadId, subject: 's', labels: ['INBOX'], messages: [message('m1', threadId)], needsRemoteContent: false }),
      op_undo: true,
    }));
    assert.deepEqual(shownCounts(p), before, what);
    // No read of the counts answers until the test lets it.
    let reads = deferred();
    b.answers.labels_list = () => reads.promise;
    b.answers.auth_list_accounts = () => reads.promise.then(() => c.auth_list_accounts);
    const done = run(p);
    await settle();
    assert.deepEqual(shownCounts(p), by(before, moved, 1), `${what}: at once`);
    // The store's counts, read after the answer, replace the page's.
    const store = inboxCounts(9, { SPAM: 8, TRASH: 7, STARRED: 6, L1: 5 });
    c.auth_list_accounts = store.auth_list_accounts;
    reads.resolve(store.labels_list);
    await done;
    await settle();
    const stored = { INBOX: 9, SPAM: 8, TRASH: 7, STARRED: 6, L1: 5, account: 9 };
    assert.deepEqual(shownCounts(p), stored, `${what}: the store's`);
    if (!p.s.status.bar) continue;  // opening marks read without undo
    reads = deferred();
    const { undoBar } = await import('../src/shell/statusActions.ts');
    const undo = undoBar(p);
    await settle();
    assert.deepEqual(shownCounts(p), by(stored, moved, -1), `${what}: undone at once`);
    reads.resolve(store.labels_list);
    await undo;
  }
});

test('counts read before an action answered never show over its change, whether or not they held it; the next read wins', async () => {
  for (const [what, early] of [['the early read without the change', 4], ['the early read with the change', 3]]) {
    const rows = [thread('u1', { isUnread: true, labels: ['INBOX', 'UNREAD'] }), thread('u2', { isUnread: true, labels: ['INBOX', 'UNREAD'] })];
    const c = inboxCounts(4);
    const { p, b } = await boot(mailbox({
      ...c, threads_list: ({ threadIds }) => ({ items: rows.filter((r) => !threadIds || threadIds.includes(r.id)), nextCursor: null }),
    }));
    // A reload asked for before the archive answers, answered after it.
    const earlyLabels = deferred();
    b.answers.labels_list = () => earlyLabels.promise;
    b.answers.auth_list_accounts = () => earlyLabels.promise.then(() => inboxCounts(early).auth_list_accounts);
    const reload = reloadList(p);
    await settle();
    const modify = deferred();
    b.answers.thread_modify = () => modify.promise;
    const archive = runAction(p, 'archive', { from: 'row', id: 'u1' });
    await settle();
    modify.resolve({ opId: 3, undoUntil: undoOpen(), deduplicated: false });
    await settle();
    assert.equal(shownCounts(p).INBOX, 3, what);
    // The archive's own reload waits behind the early one.
    const later = deferred();
    b.answers.labels_list = () => later.promise;
    b.answers.auth_list_accounts = () => later.promise.then(() => inboxCounts(5).auth_list_accounts);
    earlyLabels.resolve(inboxCounts(early).labels_list);
    await settle();
    assert.deepEqual([shownCounts(p).INBOX, shownCounts(p).account], [3, 3], `${what}: not moved twice, not taken back`);
    later.resolve(inboxCounts(5).labels_list);
    await Promise.all([reload, archive]);
    await settle();
    assert.deepEqual([shownCounts(p).INBOX, shownCounts(p).account], [5, 5], `${what}: the store's`);
  }
});

test('a failed action or undo leaves the counts as they were', async () => {
  const rows = [thread('u1', { isUnread: true, labels: ['INBOX', 'UNREAD'] }), thread('u2', { isUnread: true, labels: ['INBOX', 'UNREAD'] })];
  const { p, b } = await boot(mailbox({
    ...inboxCounts(2), threads_list: { items: rows, nextCursor: null },
    thread_modify: () => { throw 'store locked'; }, thread_mark_read: () => { throw 'store locked'; },
    thread_mark_spam: { opId: 4, undoUntil: undoOpen(), deduplicated: false },
  }));
  await runAction(p, 'archive', { from: 'row', id: 'u1' });
  await openThread(p, 'u2');
  await settle();
  assert.deepEqual([shownCounts(p).INBOX, shownCounts(p).account], [2, 2]);
  assert.equal(b.count('thread_modify') + b.count('thread_mark_read'), 2);
  // The spam report goes through; its undo fails, then comes too late: nothing moves back.
  await runAction(p, 'spam', { from: 'row', id: 'u1' });
  assert.equal(p.s.status.bar?.kind, 'undo');
  const { undoBar } = await import('../src/shell/statusActions.ts');
  for (const answer of [() => { throw 'store locked'; }, false]) {
    b.answers.op_undo = answer;
    await undoBar(p);
    await settle();
    assert.deepEqual([shownCounts(p).INBOX, shownCounts(p).SPAM, shownCounts(p).account], [2, 0, 2], String(answer));
  }
});

test('a change of several slices at once is heard once: the views render once for it', async () => {
  const cases = [
    // [what is done, its changes heard before its first command answers]
    ['opening a thread: selection, reader and banner', (p) => openThread(p, 't1'), 1],
    ['closing the reader: selection and reader', (p) => closeReader(p), 1],
    ['opening a label: the reader closed, then list, search, checks and suggestions', (p) => openLabel(p, 'SENT'), 2],
    ['a send without a recipient: composer to the front, reason in the banner', (p) => sendComposer(p, p.s.compose.composers[0].localId), 1],
  ];
  for (const [name, act, heard] of cases) {
    const { p } = await boot(mailbox({ threads_list: { items: [thread('t1')], nextCursor: null } }));
    await openComposer(p, 'compose');
    p.set({ selection: { thread: 't1' }, status: { banner: 'old' } });
    let seen = 0;
    const stop = p.store.subscribe(() => { seen++; });
    void act(p);
    stop();
    assert.equal(seen, heard, name);
  }
});

test('offline, a failing cache-only thread_get is not retried; online it is', async () => {
  const { p, b } = await boot(mailbox({ thread_get: ({ cacheOnly }) => { if (cacheOnly) throw failure('io: thread not found', 'io'); return { id: 't2', subject: '', labels: [], messages: [], needsRemoteContent: false }; } }));
  p.set({ status: { offline: true } });
  await openThread(p, 't1');
  assert.equal(b.count('thread_get'), 1);
  assert.equal(p.s.status.banner, 'ファイルを読み書きできませんでした。詳細: io: thread not found');
  p.set({ status: { offline: false } });
  await openThread(p, 't1');
  assert.equal(b.count('thread_get'), 3);
  assert.equal(p.s.status.banner, '取得したスレッドが選択と一致しません');
});

test('an answer for B arriving after the user moved on to C is dropped', async () => {
  const { p, b } = await boot(mailbox());
  const held = deferred();
  b.answers.thread_get = ({ threadId }) => (threadId === 't2' ? held.promise
    : { id: threadId, subject: threadId, labels: [], messages: [], needsRemoteContent: false });
  const openB = openThread(p, 't2');
  await settle(5);
  await openThread(p, 't3');
  held.resolve({ id: 't2', subject: 't2', labels: [], messages: [], needsRemoteContent: false });
  await openB;
  assert.equal(p.s.reader.detail?.id, 't3');
  assert.equal(p.s.selection.thread, 't3');
});

test('switching to the current account sends no command', async () => {
  const { p, b } = await boot(mailbox());
  const n = b.calls.length;
  await switchAccount(p, 'me@x.com');
  assert.equal(b.calls.length, n);
});

test('a command twice within 80 ms runs once', async () => {
  const { p, b } = await boot(mailbox());
  b.emit('menu-command', 'compose');
  b.emit('menu-command', 'compose');
  b.emit('menu-command', 'unknown');
  assert.equal(p.s.compose.composers.length, 1);
  p.work.keys.lastCommand = { key: 'compose', at: Date.now() - 81 };
  b.emit('menu-command', 'compose');
  assert.equal(p.s.compose.composers.length, 2);
});

test('sending: an invalid typed address, an empty To, and a success with the undo bar', async () => {
  const { p, b } = await boot(mailbox({ compose_send: { opId: 21, undoUntil: undoOpen(), deduplicated: false } }));
  await openComposer(p, 'compose');
  const d = p.s.compose.composers[0];
  changeDraft(p, { ...d, toInput: ' foo ' });
  await sendComposer(p, d.localId);
  assert.equal(p.s.status.banner, '「foo」は有効なメールアドレスではありません。');
  changeDraft(p, { ...p.s.compose.composers[0], toInput: '' });
  await sendComposer(p, d.localId);
  assert.equal(p.s.status.banner, '宛先を入力してください。');
  changeDraft(p, { ...p.s.compose.composers[0], toInput: '花子 <hanako@x.jp>', subject: '件名', html: '<p>本文</p><script>x</script>' });
  await sendComposer(p, d.localId);
  const [, args] = b.calls.find(([c]) => c === 'compose_send');
  assert.deepEqual(Object.keys(args.payload), ['localId', 'mode', 'to', 'cc', 'bcc', 'subject', 'html', 'attachments']);
  assert.deepEqual(args.payload.to, [{ name: '花子', email: 'hanako@x.jp' }]);
  assert.equal(args.payload.html, '<p>本文</p>');
  assert.equal(p.s.compose.composers.length, 0);
  assert.equal(p.s.status.bar?.text, '送信しました');
  assert.equal(b.count('draft_save'), 0, 'the pending save was dropped by the send');
});

test('replies: at most three composers; reply headers and recipients in the payload', async () => {
  const m1 = message('m1', 't1', { messageIdHeader: '<m1@x>', referencesHeader: '<r@x>', subject: 'Hello', to: [{ name: '', email: 'me@x.com' }, { name: 'B', email: 'b@x.com' }] });
  const detail = { id: 't1', subject: 'Hello', labels: ['INBOX'], messages: [m1], needsRemoteContent: false };
  const { p } = await boot(mailbox({ thread_get: detail }));
  await openThread(p, 't1');
  await openComposer(p, 'replyAll');
  const d = p.s.compose.composers[0];
  assert.equal(d.subject, 'Re: Hello');
  assert.deepEqual(d.to.map((r) => r.email), ['a@x.com', 'b@x.com']);
  const payload = p.payload(d);
  assert.deepEqual(Object.keys(payload), ['localId', 'threadId', 'inReplyToMessageId', 'references', 'mode', 'to', 'cc', 'bcc', 'subject', 'html', 'attachments']);
  assert.equal(payload.threadId, 't1');
  assert.equal(payload.inReplyToMessageId, '<m1@x>');
  assert.equal(payload.references, '<r@x> <m1@x>');
  await openComposer(p, 'reply');
  await openComposer(p, 'reply');
  await openComposer(p, 'reply');
  assert.equal(p.s.compose.composers.length, 3);
});

test('a mailto link with a line break in "to" opens nothing', async () => {
  const { p } = await boot(mailbox());
  openMailto(p, 'mailto:a@x.com?to=b@x.com%0Ac@x.com');
  assert.equal(p.s.compose.composers.length, 0);
  assert.equal(p.s.status.banner, 'メールリンクの宛先が正しくありません');
  openMailto(p, 'mailto:a@x.com?subject=Hi');
  assert.equal(p.s.compose.composers.length, 1);
  assert.equal(p.s.compose.composers[0].subject, 'Hi');
  p.saves.clearTimers();
});

test('a sign-in\'s warning goes to the banner with its kind, which decides its offers', async () => {
  const warning = 'アカウントは追加しましたが同期に失敗しました: auth: oauth: invalid_grant';
  for (const [warningKind, kinds] of [['sign_in_again', ['sign_in_again']], ['offline', ['offline']], [null, ['unexpected']]]) {
    const { p } = await boot(mailbox({ auth_list_accounts: [], auth_start: { email: 'me@x.com', warning, warningKind } }));
    p.bridge.answers.auth_list_accounts = [{ email: 'me@x.com', display_name: null, is_active: true, unread: 0 }];
    await signIn(p);
    await settle();
    assert.equal(p.s.status.banner, warning, String(warningKind));
    assert.deepEqual(p.s.status.bannerKinds, kinds, String(warningKind));
    p.saves.clearTimers();
  }
});

test('the banner keeps the kinds of the failures it shows, which decide its offers; a notice has none', async () => {
  const { p, b } = await boot(mailbox());
  p.fail(failure('auth: oauth: Server returned error response: invalid_grant', 'sign_in_again'));
  assert.deepEqual(p.s.status.bannerKinds, ['sign_in_again']);
  p.status.appendBanner('Keychain を利用できません。', 'keyring_locked');
  assert.deepEqual(p.s.status.bannerKinds, ['sign_in_again', 'keyring_locked']);
  p.status.showBanner('取り消し可能な時間を過ぎています。');
  assert.deepEqual(p.s.status.bannerKinds, []);
  p.status.clearBanner();
  p.status.appendBanner('sqlite: busy', 'store');
  assert.deepEqual(p.s.status.bannerKinds, ['store']);
  // A banner of a locked keyring holds the synchronisations back (each would
  // ask the keyring again); the same text of another kind does not.
  const locked = 'Keychain を利用できません。キーリングのロックが解除されているか確認してやり直してください。';
  for (const [kind, syncs] of [['keyring_locked', 0], ['auth', 1]]) {
    const before = b.count('sync_now');
    p.fail(failure(locked, kind));
    await requestSync(p);
    assert.equal(b.count('sync_now') - before, syncs, kind);
  }
});
