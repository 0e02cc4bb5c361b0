// Composer logic through a scripted bridge: local drafts from stored rows,
// forward preparation and its clean-up, closing, discarding, failed sends
// and Gmail drafts.
import { test, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { Page } from '../src/state/page.ts';
import { startPage } from '../src/shell/boot.ts';
import { openThread, closeReader } from '../src/reader/thread.ts';
import { openComposer, openLocalDraft, openRemoteDraft } from '../src/compose/open.ts';
import { askDiscard, changeDraft, closeComposer, confirmDiscard, sendComposer } from '../src/compose/edit.ts';
import { draftFromRow } from '../src/lib/drafts.ts';
import { deferred, failure, fakeBridge, installWindow, mailbox, message, settle } from './fake.mjs';

let stops = [];
beforeEach(() => { installWindow(1280); });
afterEach(() => { for (const s of stops) s(); stops = []; });

async function boot(answers) {
  const b = fakeBridge(answers);
  const p = new Page(b, 1280, { html: (h) => h, text: (h) => h.replace(/<[^>]*>/g, '') });
  stops.push(startPage(p));
  stops.push(() => p.saves.clearTimers());
  await settle();
  return { p, b };
}

const row = (extra) => ({
  localId: 'L1', remoteDraftId: null, threadId: null, inReplyToMessageId: null, references: null, mode: 'compose',
  toJson: null, ccJson: null, bccJson: null, subject: null, bodyHtml: null, attachmentsJson: null, updatedAt: 0, dirty: true,
  ...extra,
});
const PLACEHOLDER = { handle: '', filename: '再選択が必要な添付', mime: 'application/octet-stream' };

test('stored draft rows: recipients, attachments and their placeholder', () => {
  const cases = [
    [{ toJson: '[{"name":"A","email":"a@x.com"}]', ccJson: 'not json', bccJson: '{"email":"b@x.com"}' },
      { to: [{ name: 'A', email: 'a@x.com' }], cc: [], bcc: [], attachments: [] }],
    [{ toJson: '', attachmentsJson: '' }, { to: [], attachments: [] }],
    [{ attachmentsJson: '{' }, { attachments: [PLACEHOLDER] }],
    [{ attachmentsJson: '{"handle":"h"}' }, { attachments: [PLACEHOLDER] }],
    [{ attachmentsJson: '[{"handle":"h1","filename":"a.pdf","mime":"application/pdf"}, 7, {"handle":3,"filename":null}]' },
      { attachments: [{ handle: 'h1', filename: 'a.pdf', mime: 'application/pdf' }, PLACEHOLDER, PLACEHOLDER] }],
  ];
  for (const [extra, want] of cases) {
    const d = draftFromRow(row(extra), 'me@x.com');
    for (const [k, v] of Object.entries(want)) assert.deepEqual(d[k], v, `${JSON.stringify(extra)} ${k}`);
  }
  const plain = draftFromRow(row({}), 'me@x.com');
  assert.equal(plain.subject, '');
  assert.equal(plain.html, '');
  assert.equal(draftFromRow(row({ mode: 'other' }), 'me@x.com'), null);
});

const detail = (messages) => ({ id: 't1', subject: 'Hello', labels: ['INBOX'], messages, needsRemoteContent: false });
const STAGED = [{ handle: 'h1', filename: 'a.pdf', mime: 'application/pdf' }];

test('a forward stages the attachments, saves at once and opens with threadId null', async () => {
  const { p, b } = await boot(mailbox({
    thread_get: detail([message('m1', 't1', { subject: 'Hello' })]), compose_forward_attachments: STAGED, draft_save: null,
  }));
  await openThread(p, 't1');
  await openComposer(p, 'forward');
  assert.equal(p.s.compose.composers.length, 1);
  const d = p.s.compose.composers[0];
  assert.equal(d.subject, 'Fwd: Hello');
  assert.deepEqual(d.attachments, STAGED);
  const [, fwd] = b.calls.find(([c]) => c === 'compose_forward_attachments');
  assert.deepEqual(fwd, { account: 'me@x.com', localId: d.localId, messageId: 'm1' });
  const [, save] = b.calls.find(([c]) => c === 'draft_save');
  assert.deepEqual(Object.keys(save.payload), ['localId', 'threadId', 'mode', 'to', 'cc', 'bcc', 'subject', 'html', 'attachments']);
  assert.equal(save.payload.threadId, null);
  assert.equal(p.s.compose.localDrafts[0]?.localId, d.localId);
  assert.equal(p.s.compose.preparing, false);
});

test('a forward whose reader moved away is cleaned up; failures say so', async () => {
  const held = deferred();
  const { p, b } = await boot(mailbox({
    thread_get: detail([message('m1', 't1')]), compose_forward_attachments: () => held.promise, draft_delete: null, draft_save: null,
  }));
  await openThread(p, 't1');
  const opening = openComposer(p, 'forward');
  await settle(5);
  assert.equal(p.s.compose.preparing, true);
  closeReader(p);
  held.resolve(STAGED);
  await opening;
  assert.equal(p.s.compose.composers.length, 0);
  assert.equal(b.count('draft_save'), 0);
  const [, del] = b.calls.find(([c]) => c === 'draft_delete');
  assert.equal(del.account, 'me@x.com');
  assert.equal(p.s.compose.preparing, false);

  const cases = [
    [null, '転送を準備できませんでした。io: gone'],
    ['io: locked', '転送を準備できませんでした。io: gone 添付の後片付けに失敗しました。アプリを再起動してください。'],
  ];
  for (const [deleteError, banner] of cases) {
    b.answers.compose_forward_attachments = () => { throw 'io: gone'; };
    b.answers.draft_delete = () => { if (deleteError) throw deleteError; return null; };
    await openThread(p, 't1');
    await openComposer(p, 'forward');
    assert.equal(p.s.status.banner, banner);
    assert.equal(p.s.compose.composers.length, 0);
  }
});

test('closing with a pending change saves at once; a fourth local draft is refused', async () => {
  const { p, b } = await boot(mailbox({ draft_save: null }));
  await openComposer(p, 'compose');
  const d = p.s.compose.composers[0];
  changeDraft(p, { ...d, subject: '件名' });
  closeComposer(p, d.localId);
  await settle();
  assert.equal(b.count('draft_save'), 1);
  assert.equal(b.calls.find(([c]) => c === 'draft_save')[1].payload.subject, '件名');
  assert.equal(p.s.compose.composers.length, 0);
  assert.equal(p.saves.has(d.localId), false);

  const drafts = ['A', 'B', 'C', 'D'].map((id) => draftFromRow(row({ localId: id }), 'me@x.com'));
  for (const x of drafts.slice(0, 3)) openLocalDraft(p, x);
  assert.equal(p.s.compose.composers.length, 3);
  openLocalDraft(p, drafts[3]);
  assert.equal(p.s.compose.composers.length, 3);
  assert.equal(p.s.status.banner, '作成画面は3つまでです。いずれかを閉じてから下書きを開いてください。');
  openLocalDraft(p, drafts[0]);
  assert.equal(p.s.compose.active, 'A', 'an open draft becomes active');
  openLocalDraft(p, draftFromRow(row({ localId: 'E' }), 'other@x.com'));
  assert.equal(p.s.compose.composers.length, 3);
});

test('a failed send keeps the composer and schedules its save', async () => {
  const { p } = await boot(mailbox({ compose_send: () => { throw failure('response: backend error', 'gmail'); } }));
  await openComposer(p, 'compose');
  const d = p.s.compose.composers[0];
  changeDraft(p, { ...d, toInput: 'a@x.com' });
  await sendComposer(p, d.localId);
  assert.equal(p.s.status.banner, 'Gmail から想定外の応答がありました。詳細: response: backend error');
  assert.equal(p.s.compose.composers.length, 1);
  assert.deepEqual(p.s.compose.composers[0].to, [{ name: 'a@x.com', email: 'a@x.com' }]);
  assert.equal(p.s.compose.composers[0].toInput, '');
  assert.equal(p.s.compose.states[d.localId].sending, false);
  assert.equal(p.saves.has(d.localId), true);
});

test('discarding: a failure keeps everything, a success removes the draft and stops its saves', async () => {
  const { p, b } = await boot(mailbox({ draft_delete: () => { throw 'io: busy'; }, draft_save: null }));
  await openComposer(p, 'compose');
  const d = p.s.compose.composers[0];
  changeDraft(p, { ...d, subject: 'x' });
  askDiscard(p, p.s.compose.composers[0]);
  await confirmDiscard(p);
  assert.equal(p.s.compose.discard?.error, '下書きは残っています。io: busy');
  assert.equal(p.s.compose.composers.length, 1);
  assert.equal(p.s.compose.localDrafts.length, 1);
  b.answers.draft_delete = null;
  await confirmDiscard(p);
  assert.equal(p.s.compose.discard, null);
  assert.equal(p.s.compose.composers.length, 0);
  assert.equal(p.s.compose.localDrafts.length, 0);
  await p.saves.flush();
  assert.equal(b.count('draft_save'), 0);
});

test('a Gmail draft of an unknown mode is not opened', async () => {
  const { p } = await boot(mailbox({ draft_open_remote: row({ mode: 'other' }) }));
  await openRemoteDraft(p, 'm9');
  assert.equal(p.s.status.banner, '下書きを復元できませんでした');
  assert.equal(p.s.compose.composers.length, 0);
  assert.equal(p.s.compose.preparing, false);
});
