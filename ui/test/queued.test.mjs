// Sends the page queued, shown in 送信済み until the sent message is stored,
// driven through a scripted bridge.
import { test, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { Page } from '../src/state/page.ts';
import { startPage } from '../src/shell/boot.ts';
import { openLabel, reloadList } from '../src/mailbox/list.ts';
import { openComposer } from '../src/compose/open.ts';
import { changeDraft, sendComposer } from '../src/compose/edit.ts';
import { discardBar, retryBar, undoBar } from '../src/shell/statusActions.ts';
import { sendMessageId } from '../src/lib/sendid.ts';
import { fakeBridge, installWindow, mailbox, message, settle, thread, undoOpen } from './fake.mjs';

let stops = [];
beforeEach(() => { installWindow(1280); });
afterEach(() => { for (const s of stops) s(); stops = []; });

test('the Message-ID of a send is the back end\'s: two FNV-1a hashes of the local id', () => {
  const cases = [
    ['', 'quillory-cbf29ce48422232584222325cbf29ce4@quillory.invalid'],
    ['a', 'quillory-af63dc4c8601ec8c789e3e398d3ff5ff@quillory.invalid'],
    ['0f8fad5b-d9cb-469f-a165-70867728950e', 'quillory-3ec72038cdc744c1f2a6db8c86a5d608@quillory.invalid'],
    ['下書き', 'quillory-e43997f15929c2caab774ed5b965aafd@quillory.invalid'],
  ];
  for (const [localId, want] of cases) assert.equal(sendMessageId(localId), want);
});

const SENT_LABELS = [
  { id: 'INBOX', name: 'INBOX', type: 'system', messagesUnread: 0 },
  { id: 'SENT', name: 'SENT', type: 'system', messagesUnread: 0 },
];

// A mailbox whose 送信済み answers `sent.rows`, and thread_get the thread
// of `sent.messages` (thread id → Message-ID headers).
async function bootSent(extra = {}) {
  const sent = { rows: [], messages: {} };
  let opId = 40;
  const b = fakeBridge(mailbox({
    labels_list: SENT_LABELS,
    threads_list: (a) => ({ items: a.labelId === 'SENT' ? sent.rows : [thread('t1')], nextCursor: null }),
    thread_get: (a) => ({
      id: a.threadId, subject: 's', labels: ['SENT'], needsRemoteContent: false,
      messages: (sent.messages[a.threadId] ?? []).map((h, i) => message(`${a.threadId}-${i}`, a.threadId, { messageIdHeader: h })),
    }),
    compose_send: () => ({ opId: ++opId, undoUntil: undoOpen(), deduplicated: false }),
    ...extra,
  }));
  const p = new Page(b, 1280, { html: (h) => h, text: (h) => h.replace(/<[^>]*>/g, '') });
  stops.push(startPage(p));
  await settle();
  return { p, b, sent };
}

async function send(p, to, subject) {
  await openComposer(p, 'compose');
  const d = p.s.compose.composers[p.s.compose.composers.length - 1];
  changeDraft(p, { ...d, toInput: to, subject });
  await sendComposer(p, d.localId);
  return d.localId;
}

test('a queued send stays until a 送信済み row holds its Message-ID; rows of other subjects are not read', async () => {
  const { p, b, sent } = await bootSent();
  await openLabel(p, 'SENT');
  const localId = await send(p, 'bob@example.org', '送信待ちのテスト');
  assert.deepEqual(p.s.list.queued.map((q) => [q.subject, q.to.map((r) => r.email), q.messageId, q.threadId, q.error]),
    [['送信待ちのテスト', ['bob@example.org'], `<${sendMessageId(localId)}>`, null, null]]);

  // Rows without the message: a sent thread of another subject, and an
  // earlier send of the same subject.
  sent.rows = [thread('elsewhere', { labels: ['SENT'] }),
    thread('earlier', { labels: ['SENT'], subject: '送信待ちのテスト' })];
  sent.messages.earlier = ['<someone@else>'];
  await reloadList(p);
  await settle();
  assert.equal(p.s.list.queued.length, 1);
  assert.deepEqual(b.calls.filter(([c]) => c === 'thread_get').map(([, a]) => [a.threadId, a.cacheOnly]), [['earlier', true]]);

  // The same rows again are not read again; the synchronised send is.
  await reloadList(p);
  await settle();
  assert.equal(b.count('thread_get'), 1);
  sent.rows = [thread('mine', { labels: ['SENT'], subject: ' 送信待ちのテスト' }), ...sent.rows];
  sent.messages.mine = [`<${sendMessageId(localId)}>`];
  await reloadList(p);
  await settle();
  assert.deepEqual(p.s.list.queued, []);
});

test('a queued reply is looked for in its own thread, whatever the thread\'s subject', async () => {
  const { p, b, sent } = await bootSent();
  await openLabel(p, 'SENT');
  const d = { localId: 'reply-1', account: 'me@x.com', mode: 'reply', threadId: 't9', to: [{ name: '', email: 'a@x.com' }], cc: [], bcc: [],
    toInput: '', ccInput: '', bccInput: '', subject: 'Re: Hello', html: '', attachments: [] };
  const { recordSend } = await import('../src/mailbox/queued.ts');
  recordSend(p, d, { opId: 7, undoUntil: null, deduplicated: false });
  recordSend(p, d, { opId: 7, undoUntil: null, deduplicated: true });
  assert.equal(p.s.list.queued.length, 1, 'a deduplicated answer adds nothing');
  sent.rows = [thread('t9', { labels: ['SENT', 'INBOX'], subject: 'Hello' })];
  sent.messages.t9 = ['<first@x>', `<${sendMessageId('reply-1')}>`];
  await reloadList(p);
  await settle();
  assert.deepEqual(b.calls.filter(([c]) => c === 'thread_get').map(([, a]) => a.threadId), ['t9']);
  assert.deepEqual(p.s.list.queued, []);
});

test('undone, discarded or completed sends go; a failure stays shown with its text until a retry', async () => {
  const { p, b } = await bootSent({ op_undo: true, op_retry: null, op_discard: { restoredAccount: null, restoredDraft: null } });
  await openLabel(p, 'SENT');
  await send(p, 'a@example.org', 'one');
  await undoBar(p);
  assert.deepEqual(p.s.list.queued, []);

  await send(p, 'b@example.org', 'two');
  await send(p, 'c@example.org', 'three');
  const [two, three] = p.s.list.queued.map((q) => q.opId);
  b.emit('op-failed', { account: 'me@x.com', opId: two, error: '送信できませんでした' });
  assert.deepEqual(p.s.list.queued.map((q) => q.error), ['送信できませんでした', null]);
  await retryBar(p);
  assert.deepEqual(p.s.list.queued.map((q) => q.error), [null, null]);
  b.emit('op-failed', { account: 'me@x.com', opId: two, error: 'again' });
  await discardBar(p);
  assert.deepEqual(p.s.list.queued.map((q) => q.opId), [three]);
  b.emit('op-completed', { account: 'other@x.com', opId: three });
  assert.equal(p.s.list.queued.length, 1);
  b.emit('op-completed', { account: 'me@x.com', opId: three });
  assert.deepEqual(p.s.list.queued, []);
});
