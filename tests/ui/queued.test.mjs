// In Chromium over the real command layer and background workers: a mail
// sent while nothing can leave shows in 送信済み as waiting until the sent
// message is stored, then only as its row; an undone send goes at once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { booted, holdTime, startPage, until } from './harness.mjs';

const A = 'alice@example.com';
const signedIn = (h) => h.signIn(A, 3);
const panels = (h) => h.page.locator('.cp-panel');
const queued = (h) => h.page.locator('section.mb-queued');
const sentRow = (h, subject) => h.page.locator('li.mb-row', { hasText: subject });

const sendsAtFake = async (h) => (await h.control('/test/fake/log')).gmail
  .filter((r) => r.method === 'POST' && /messages\/send|drafts\/send/.test(r.path)).length;

async function openSent(h) {
  const before = (await h.log('threads_list')).length;
  await h.page.locator('nav').getByRole('button', { name: '送信済み', exact: true }).click();
  await until(() => h.log('threads_list'), (l) => l.slice(before).some((c) => c.args.labelId === 'SENT' && c.answer));
}

async function send(h, to, subject) {
  const sends = (await h.log('compose_send')).length;
  await h.emit('menu-command', 'compose');
  const panel = panels(h).last();
  await panel.getByRole('textbox', { name: 'To' }).fill(to);
  await panel.getByRole('textbox', { name: '件名' }).fill(subject);
  await panel.getByRole('button', { name: '送信', exact: true }).click();
  await h.waitFor('compose_send', sends + 1, true);
}

test('a mail queued while nothing leaves shows in 送信済み as waiting, then only as the sent message', async (t) => {
  const h = await startPage(t, { before: signedIn });
  await booted(h);
  await h.workers(false);  // nothing leaves until the test lets it
  await openSent(h);
  assert.equal(await queued(h).count(), 0);

  await send(h, 'bob@example.org', '送信待ちのテスト');
  const line = queued(h).locator('.mb-queued-row', { hasText: '送信待ちのテスト' });
  await line.waitFor();
  assert.equal(await line.locator('.mb-queued-state').textContent(), '送信待ち');
  assert.match(await line.textContent(), /bob@example\.org/);

  // It leaves: still shown until a synchronisation has stored the sent message.
  await h.workers(true);
  await h.clock({ advanceMs: 10_000 });  // past the undo window
  await until(() => sendsAtFake(h), (n) => n === 1);
  assert.equal(await sendsAtFake(h), 1);
  assert.equal(await line.count(), 1);

  await h.emit('menu-command', 'sync');
  await sentRow(h, '送信待ちのテスト').waitFor();
  await queued(h).waitFor({ state: 'detached' });
  assert.equal(await sendsAtFake(h), 1);
});

test('an undone send leaves the 送信済み queue at once', async (t) => {
  const h = await startPage(t, { before: signedIn });
  await booted(h);
  await h.workers(false);
  await openSent(h);
  await holdTime(h);  // the undo bar stays however slowly the next steps run
  await send(h, 'carol@example.org', '取り消す送信');
  await queued(h).locator('.mb-queued-row', { hasText: '取り消す送信' }).waitFor();
  await h.page.locator('.shell-bar').getByRole('button', { name: '元に戻す' }).click();
  await h.waitFor('op_undo', 1, true);
  await queued(h).waitFor({ state: 'detached' });
  await panels(h).first().waitFor();  // the draft is back in a composer
});

test('a send Gmail refuses for good keeps its draft in 下書き, marked as not sent, until an edit settles it; sent again, it leaves once', async (t) => {
  const h = await startPage(t, { before: signedIn });
  await booted(h);
  await h.gmailFault({ kind: 'badRequest', operation: 'messages.send', times: 1 });
  await send(h, 'dave@example.org', '届かなかったメール');
  await h.clock({ advanceMs: 10_000 });  // past the undo window
  const failure = h.page.locator('.shell-bar-failure');
  await failure.waitFor();

  await h.page.locator('.mb-label', { hasText: '下書き' }).click();
  const draft = h.page.locator('.mb-draft', { hasText: '届かなかったメール' });
  await draft.locator('.mb-draft-state', { hasText: '送信できませんでした' }).waitFor();
  await draft.locator('.mb-draft-open').click();
  const panel = panels(h).last();
  const saves = (await h.log('draft_save')).length;
  await panel.getByRole('textbox', { name: '件名' }).fill('届かなかったメール（再送）');
  await h.waitFor('draft_save', saves + 1, true);
  await failure.waitFor({ state: 'detached' });
  await h.page.locator('.mb-draft-state').waitFor({ state: 'detached' });
  assert.equal((await h.invoke('op_failure_get', { account: A })), null);

  const sends = (await h.log('compose_send')).length;
  await panel.getByRole('button', { name: '送信', exact: true }).click();
  await h.waitFor('compose_send', sends + 1, true);
  assert.equal((await h.log('compose_send'))[sends].answer.value.deduplicated, false);
  await h.clock({ advanceMs: 10_000 });
  await until(() => sendsAtFake(h), (n) => n === 2);  // the refused attempt, then the one that left
  assert.equal((await h.fakeMessages(A)).filter((m) => m.labels.includes('SENT')).length, 1);
  assert.deepEqual(h.errors, []);
});
