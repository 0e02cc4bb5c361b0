// The key handler and the page commands driven through a scripted bridge:
// the "g" chord's life, the repeat drop, next/prev, escape's order, the
// sidebar shortcut, the menu's ids and the help dialog's rows.
import { test, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { Page } from '../src/state/page.ts';
import { startPage } from '../src/shell/boot.ts';
import { pressKey, runCommand, runMenuCommand } from '../src/keyboard/dispatch.ts';
import { helpRows } from '../src/keyboard/HelpDialog.tsx';
import { openComposer } from '../src/compose/open.ts';
import { fakeBridge, installWindow, mailbox, settle, thread } from './fake.mjs';

let stops = [];
beforeEach(() => { installWindow(1280); });
afterEach(() => { for (const s of stops) s(); stops = []; });

const detailOf = ({ threadId }) => ({ id: threadId, subject: threadId, labels: ['INBOX'], messages: [], needsRemoteContent: false });

async function boot(extra = {}, width = 1280) {
  const b = fakeBridge(mailbox({ thread_get: detailOf, thread_mark_read: { opId: 1, undoUntil: null, deduplicated: false }, ...extra }));
  const p = new Page(b, width);
  stops.push(startPage(p));
  await settle();
  return { p, b };
}

const plain = { editable: false, activatable: false };
/** Presses a key at `now`; answers whether its default action was prevented. */
function press(p, key, now, mods = {}, at = plain) {
  let prevented = false;
  pressKey(p, { key, ...mods, preventDefault: () => { prevented = true; } }, at, now);
  return prevented;
}
const lists = (b) => b.calls.filter(([c]) => c === 'threads_list').map(([, a]) => a.labelId);

test('"g" then a letter: goes while the chord lives (800 ms), nothing after', async () => {
  const cases = [
    // [letter, ms after "g", label listed or null, default prevented]
    ['i', 700, 'INBOX', true],
    ['s', 799, 'STARRED', true],
    ['t', 0, 'SENT', true],
    ['D', 10, 'DRAFT', true],
    ['s', 800, null, true], // now the single key "s" (star, with nothing to star)
    ['i', 900, null, false],
  ];
  for (const [letter, after, want, prevent] of cases) {
    const { p, b } = await boot();
    // Start from another label so that going to the inbox is visible too.
    if (want === 'INBOX' || letter === 'i') { runCommand(p, { name: 'goto', label: 'SENT' }, 0); await settle(); }
    const before = lists(b).length;
    assert.equal(press(p, 'g', 10_000), false);
    const prevented = press(p, letter, 10_000 + after, letter === 'D' ? { shiftKey: true } : {});
    await settle();
    const listed = lists(b).slice(before);
    assert.deepEqual(listed, want ? [want] : [], `${letter} after ${after} ms`);
    assert.equal(prevented, prevent);
    assert.equal(b.count('thread_modify'), 0);
  }
});

test('a chord is dropped by any other key and by a key in a text field', async () => {
  const { p, b } = await boot();
  runCommand(p, { name: 'goto', label: 'SENT' }, 0);
  await settle();
  const before = lists(b).length;
  press(p, 'g', 1000);
  press(p, 'x', 1100);
  press(p, 'i', 1200);
  press(p, 'g', 2000);
  press(p, 'a', 2100, {}, { editable: true, activatable: false });
  press(p, 'i', 2200);
  await settle();
  assert.deepEqual(lists(b).slice(before), []);
});

test('keys during composition, with Alt or in the search field run nothing', async () => {
  const { p, b } = await boot();
  const n = b.calls.length;
  const cases = [
    ['j', { isComposing: true }, plain],
    ['Process', { keyCode: 229 }, plain],
    ['j', { altKey: true }, plain],
    ['n', { ctrlKey: true, altKey: true }, plain],
    ['j', {}, { editable: true, activatable: false }],
    ['?', { shiftKey: true }, { editable: true, activatable: false }],
    ['Enter', {}, { editable: false, activatable: true }],
  ];
  for (const [key, mods, at] of cases) assert.equal(press(p, key, 5000, mods, at), false, key);
  await settle();
  assert.equal(p.s.selection.thread, null);
  assert.equal(p.s.shell.helpOpen, false);
  assert.equal(p.s.compose.composers.length, 0);
  assert.equal(b.calls.length, n);
  // Ctrl+F still searches from the field; Escape always escapes.
  let focused = 0;
  p.searchField.current = { focus() { focused++; } };
  assert.equal(press(p, 'f', 6000, { ctrlKey: true }, { editable: true, activatable: false }), true);
  assert.equal(focused, 1);
});

test('"j" with nothing selected: selects the first row in a wide window, opens it in a narrow one', async () => {
  for (const [width, opened] of [[900, false], [899, true]]) {
    const { p, b } = await boot({}, width);
    press(p, 'j', 1000);
    await settle();
    assert.equal(p.s.selection.thread, 't1', `${width}`);
    assert.equal(b.count('thread_get') > 0, opened, `${width}`);
  }
});

test('next / prev: clamped to the ends, the last row first for prev, within the unread filter, opening once the reader shows a thread', async () => {
  const rows = [thread('t1'), thread('t2', { isUnread: true }), thread('t3'), thread('t4', { isUnread: true })];
  const { p, b } = await boot({ threads_list: { items: rows, nextCursor: null } });
  let now = 1000;
  const step = async (name) => { runCommand(p, { name }, (now += 100)); await settle(); return p.s.selection.thread; };
  assert.equal(await step('prev'), 't4');
  assert.equal(await step('next'), 't4');
  assert.equal(await step('prev'), 't3');
  assert.equal(b.count('thread_get'), 0);
  p.set({ list: { unreadOnly: true } });
  // t3 is filtered out: no selected row among the shown ones, so next takes the first shown.
  assert.equal(await step('next'), 't2');
  assert.equal(await step('prev'), 't2');
  p.set({ list: { unreadOnly: false } });
  runCommand(p, { name: 'open' }, (now += 100));
  await settle();
  assert.equal(p.s.reader.detail?.id, 't2');
  const gets = b.count('thread_get');
  assert.equal(await step('next'), 't3');
  assert.ok(b.count('thread_get') > gets);
  assert.equal(p.s.reader.detail?.id, 't3');
  runCommand(p, { name: 'back' }, (now += 100));
  assert.equal(p.s.selection.thread, null);
  assert.equal(p.s.reader.detail, null);
});

test('escape closes one thing at a time: help, settings, composer, picker, selection, reader', async () => {
  const { p } = await boot({ draft_save: null, cache_stats: 0 });
  runCommand(p, { name: 'open' }, 0); // nothing selected: nothing
  assert.equal(p.s.selection.thread, null);
  runCommand(p, { name: 'next' }, 100);
  runCommand(p, { name: 'open' }, 200);
  await settle();
  await openComposer(p, 'compose');
  p.set({ shell: { helpOpen: true }, settings: { open: true }, reader: { pickerOpen: true }, selection: { checked: ['t2'] } });
  const seen = () => [p.s.shell.helpOpen, p.s.settings.open, p.s.compose.composers.length, p.s.reader.pickerOpen, p.s.selection.checked.length, p.s.selection.thread];
  const expected = [
    [false, true, 1, true, 1, 't1'],
    [false, false, 1, true, 1, 't1'],
    [false, false, 0, true, 1, 't1'],
    [false, false, 0, false, 1, 't1'],
    [false, false, 0, false, 0, 't1'],
    [false, false, 0, false, 0, null],
  ];
  let now = 1000;
  for (const want of expected) {
    assert.equal(press(p, 'Escape', (now += 100), { shiftKey: true }), true);
    assert.deepEqual(seen(), want);
  }
});

test('the same command within 80 ms runs once (80 ms apart it runs); another goto label or sidebar index is another command', async () => {
  const { p, b } = await boot();
  const cases = [
    // [menu id, time, help open after]
    ['help', 1000, true],
    ['help', 1079, true],
    ['help', 1160, false],
    ['help', 1241, true],
  ];
  for (const [id, at, open] of cases) {
    runMenuCommand(p, id, at);
    assert.equal(p.s.shell.helpOpen, open, `${id} at ${at}`);
  }
  runCommand(p, { name: 'goto', label: 'SENT' }, 5000);
  assert.equal(p.s.list.label, 'SENT');
  runCommand(p, { name: 'goto', label: 'STARRED' }, 5010);
  assert.equal(p.s.list.label, 'STARRED');
  runCommand(p, { name: 'sidebar', index: 4 }, 5020);
  assert.equal(p.s.list.label, 'ALL');
  runCommand(p, { name: 'sidebar', index: 6 }, 5030);
  assert.equal(p.s.list.label, 'TRASH');
  await settle();
  assert.equal(p.s.list.label, 'TRASH');
});

test('the menu runs its eleven ids through the dispatcher and ignores the rest', async () => {
  const { p, b } = await boot();
  const n = b.calls.length;
  for (const id of ['show', 'quit', 'next', 'goto', 'sidebar', 'escape', 'open', '', 'Compose']) runMenuCommand(p, id, 1000);
  await settle();
  assert.equal(b.calls.length, n);
  assert.equal(p.s.compose.composers.length, 0);
  runMenuCommand(p, 'compose', 2000);
  runMenuCommand(p, 'compose', 2050); // the tray's copy
  assert.equal(p.s.compose.composers.length, 1);
  runMenuCommand(p, 'sync', 3000);
  await settle();
  assert.equal(b.count('sync_now'), 2);
});

test('Ctrl+2 goes to the second sidebar entry; an entry past the end does nothing', async () => {
  const labels = [{ id: 'INBOX', name: 'INBOX', type: 'system', messagesUnread: 0 },
    { id: 'Label_7', name: '仕事', type: 'user', messagesUnread: 2 }];
  const { p, b } = await boot({ labels_list: labels });
  const before = lists(b).length;
  assert.equal(press(p, '2', 1000, { ctrlKey: true }), true);
  await settle();
  assert.equal(p.s.list.label, 'STARRED');
  press(p, '8', 2000, { metaKey: true });
  await settle();
  assert.equal(p.s.list.label, 'Label_7');
  press(p, '9', 3000, { ctrlKey: true });
  await settle();
  assert.deepEqual(lists(b).slice(before), ['STARRED', 'Label_7']);
});

test('the help dialog lists the keys; without a Mac the ⌘ rows read Ctrl', () => {
  const rows = [
    ['j / k', '次 / 前のスレッド'], ['Enter / o', '開く'], ['u', '一覧に戻る'], ['e', 'アーカイブ'], ['#', '削除'],
    ['Shift+I / Shift+U', '既読 / 未読'], ['s', 'スター'], ['l', 'ラベル'], ['r / a / f', '返信 / 全員に返信 / 転送'],
    ['c / ⌘N', '新規作成'], ['/ / ⌘F', '検索'], ['g i / g s / g t / g d', '受信トレイ / スター / 送信済み / 下書き'],
    ['⌘Enter', '送信'], ['Esc', '閉じる / 選択解除'], ['⌘1…9', 'サイドバーのラベル'], ['⌘,', '設定'], ['?', 'この一覧'],
  ];
  assert.deepEqual(helpRows(true), rows);
  const linux = { 'c / ⌘N': 'c / Ctrl+N', '/ / ⌘F': '/ / Ctrl+F', '⌘Enter': 'Ctrl+Enter', '⌘1…9': 'Ctrl+1…9', '⌘,': 'Ctrl+,' };
  assert.deepEqual(helpRows(false), rows.map(([k, l]) => [linux[k] ?? k, l]));
});
