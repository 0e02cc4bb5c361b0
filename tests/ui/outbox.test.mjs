// In Chromium over the real command layer and background workers: a mail
// sent while nothing can leave shows in 送信済み as waiting until it has
// left, then only as the sent message; and the offline strip appears within
// seconds of the workers' first failed request and goes at the first answer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { booted, startPage, until } from './harness.mjs';

const A = 'alice@example.com';
const signedIn = (h) => h.signIn(A, 3);
const panels = (h) => h.page.locator('.cp-panel');
const unsent = (h) => h.page.locator('section.mb-unsent');
const offline = (h) => h.page.getByText('オフライン', { exact: true });

const sentAtFake = async (h) => (await h.control('/test/fake/log')).gmail
  .filter((r) => r.method === 'POST' && /messages\/send|drafts\/send/.test(r.path)).length;

async function openSent(h) {
  const before = (await h.log('threads_list')).length;
  await h.page.locator('nav').getByRole('button', { name: '送信済み', exact: true }).click();
  await until(() => h.log('threads_list'), (l) => l.slice(before).some((c) => c.args.labelId === 'SENT' && c.answer));
}

async function send(h, to, subject) {
  await h.emit('menu-command', 'compose');
  const panel = panels(h).last();
  await panel.getByRole('textbox', { name: 'To' }).fill(to);
  await panel.getByRole('textbox', { name: '件名' }).fill(subject);
  await panel.getByRole('button', { name: '送信', exact: true }).click();
  await h.waitFor('compose_send', 1, true);
}

test('a mail queued while nothing leaves shows in 送信済み as waiting, then only as the sent message', async (t) => {
  const h = await startPage(t, { before: signedIn });
  await booted(h);
  await h.workers(false);  // nothing leaves until the test lets it
  await openSent(h);
  assert.equal(await unsent(h).count(), 0);

  await send(h, 'bob@example.org', '送信待ちのテスト');
  const line = unsent(h).locator('.mb-unsent-row', { hasText: '送信待ちのテスト' });
  await line.waitFor();
  assert.equal(await line.locator('.mb-unsent-state').textContent(), '送信待ち');
  assert.match(await line.textContent(), /bob@example\.org/);

  // It comes from the store: a fresh page shows it too.
  await h.page.reload();
  await booted(h);
  await openSent(h);
  await line.waitFor();
  assert.equal(await h.page.locator('li.mb-row', { hasText: '送信待ちのテスト' }).count(), 0);

  // Let it leave: the line goes once it has reached Gmail.
  await h.workers(true);
  await h.clock({ advanceMs: 10_000 });  // past the undo window
  await until(() => sentAtFake(h), (n) => n === 1);
  await unsent(h).waitFor({ state: 'detached' });

  // The synchronisation brings the sent message: one row, no line beside it.
  await h.emit('menu-command', 'sync');
  await h.page.locator('li.mb-row', { hasText: '送信待ちのテスト' }).waitFor();
  assert.equal(await unsent(h).count(), 0);
  assert.equal(await sentAtFake(h), 1);
});

test('the service stops: offline shows within 5 s of the next round, and goes at its first answer', async (t) => {
  const h = await startPage(t, { before: signedIn });
  await booted(h);
  await h.page.locator('li.mb-row').first().waitFor();
  assert.equal(await offline(h).count(), 0);

  await h.outage(true);
  await h.clock({ advanceMs: 61_000 });  // the next synchronisation round is due
  const due = Date.now();
  // The round is still in its back-off (1, 2, 4, 8 and 16 s) when the strip shows.
  await offline(h).waitFor({ timeout: 5_000 });
  assert.ok(Date.now() - due < 5_000);

  await h.outage(false);
  await h.clock({ advanceMs: 20_000 });  // the retry after the back-off is answered
  await offline(h).waitFor({ state: 'detached' });
});
