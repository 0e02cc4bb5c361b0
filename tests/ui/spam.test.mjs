// Spam both ways on the real page over the real command layer: a thread
// reported as spam from the reader's その他 menu comes back with
// "迷惑メールではない" (remove SPAM, add INBOX), undoable like every action,
// and a trashed thread that was spam is restored to the inbox, not to spam.
// Each change reaches the fake once, and the fake's labels agree. The menu
// stays over the reader wherever その他 lands in the wrapped toolbar.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { booted, holdTime, startPage, until } from './harness.mjs';
import { rfc822 } from './seed.mjs';

const A = 'alice@example.com';
const bar = (h) => h.page.locator('.shell-bar');
const rowOf = (h, subject) => h.page.locator('li.mb-row', { hasText: subject });
const label = (h, name) => h.page.locator('.mb-label').filter({ has: h.page.getByText(name, { exact: true }) });
const toolbar = (h) => h.page.getByRole('toolbar');

/**
 * The fake's label changes of threads, in arrival order: [thread, add,
 * remove]; the mark-read of an opening left out.
 */
async function modifiesAtFake(h) {
  return (await h.control('/test/fake/log')).gmail.filter((r) => r.operation === 'threads.modify').map((r) => {
    const body = JSON.parse(r.body || '{}');
    return [r.path.match(/threads\/([^/]+)\//)?.[1], body.addLabelIds ?? [], body.removeLabelIds ?? []];
  }).filter(([, add, remove]) => !(add.length === 0 && remove.length === 1 && remove[0] === 'UNREAD'));
}

/** Lets the outbox send what waits past its undo window; until the fake saw `n` label changes. */
async function delivered(h, n) {
  await h.clock({ advanceMs: 60_000, hold: false });
  return until(() => modifiesAtFake(h), (got) => got.length >= n);
}

const labelsAtFake = async (h, id) => (await h.fakeMessages(A)).find((m) => m.id === id)?.labels.slice().sort();

async function openThread(h, subject) {
  await rowOf(h, subject).locator('.mb-subject').click();
  await h.page.locator('.rd-subject', { hasText: subject }).waitFor();
}

async function more(h) {
  await toolbar(h).getByRole('button', { name: 'その他', exact: true }).click();
  return h.page.getByRole('menu');
}

async function goTo(h, name, subject) {
  await label(h, name).click();
  await h.page.locator('.mb-title', { hasText: name }).waitFor();
  if (subject) await rowOf(h, subject).waitFor();
}

test('reported as spam by mistake: "迷惑メールではない" brings it back to the inbox, undoable, and Gmail agrees', async (t) => {
  const h = await startPage(t, { before: (h) => h.signIn(A, 3) });
  await booted(h);
  await holdTime(h);  // each undo bar stays until the test moves on
  const [thread] = (await h.invoke('threads_list', { account: A, labelId: 'INBOX', limit: 1 })).items;
  const subject = thread.subject;

  // In the inbox the menu reports spam.
  await openThread(h, subject);
  let menu = await more(h);
  assert.deepEqual(await menu.getByRole('menuitem').allTextContents(), ['迷惑メールに報告']);
  await menu.getByRole('menuitem', { name: '迷惑メールに報告' }).click();
  await bar(h).getByText('1 件を迷惑メールにしました', { exact: true }).waitFor();
  await rowOf(h, subject).waitFor({ state: 'detached' });
  assert.deepEqual(await delivered(h, 1), [[thread.id, ['SPAM'], ['INBOX']]]);

  // In 迷惑メール the same entry reads "迷惑メールではない".
  await h.clock({ hold: true });
  await goTo(h, '迷惑メール', subject);
  await openThread(h, subject);
  menu = await more(h);
  assert.deepEqual(await menu.getByRole('menuitem').allTextContents(), ['迷惑メールではない']);
  // At 1280 px その他 starts the toolbar's second row: its menu stays over
  // the reader, its entry on one line.
  const [box, reader, item] = await Promise.all([menu.boundingBox(), h.page.locator('.rd-root').boundingBox(),
    menu.getByRole('menuitem').boundingBox()]);
  assert.ok(box.x >= reader.x && box.x + box.width <= reader.x + reader.width, JSON.stringify({ box, reader }));
  assert.ok(item.height < 2 * 20, `one line: ${item.height}`);
  await menu.getByRole('menuitem', { name: '迷惑メールではない' }).click();
  await h.waitFor('thread_modify', 1, true);  // the report went as thread_mark_spam
  const [notSpam] = await h.log('thread_modify');
  assert.deepEqual(notSpam.args, { account: A, threadIds: [thread.id], add: ['INBOX'], remove: ['SPAM'] });
  await bar(h).getByText('1 件を受信トレイに戻しました', { exact: true }).waitFor();
  await rowOf(h, subject).waitFor({ state: 'detached' });

  // Undone in time: back in spam, and Gmail never hears of it.
  await bar(h).getByRole('button', { name: '元に戻す' }).click();
  await h.waitFor('op_undo', 1, true);
  assert.deepEqual((await h.log('op_undo'))[0].answer, { ok: true, value: true });
  await rowOf(h, subject).waitFor();

  // Done again and left alone: it reaches Gmail once, and the thread is in the inbox.
  await openThread(h, subject);
  await (await more(h)).getByRole('menuitem', { name: '迷惑メールではない' }).click();
  await bar(h).getByText('1 件を受信トレイに戻しました', { exact: true }).waitFor();
  assert.deepEqual(await delivered(h, 2), [[thread.id, ['SPAM'], ['INBOX']], [thread.id, ['INBOX'], ['SPAM']]]);
  const labels = await labelsAtFake(h, thread.id);
  assert.ok(labels.includes('INBOX') && !labels.includes('SPAM'), labels.join(' '));
  await goTo(h, '受信トレイ', subject);
  await h.invoke('sync_now', { account: A });
  assert.ok((await h.invoke('threads_list', { account: A, labelId: 'INBOX', limit: 10 })).items.some((r) => r.id === thread.id));
  assert.deepEqual((await h.invoke('threads_list', { account: A, labelId: 'SPAM', limit: 10 })).items, []);
  assert.deepEqual(h.errors, []);
});

test('a trashed thread that was spam is restored to the inbox', async (t) => {
  let id;
  const subject = '至急ご確認ください';
  const h = await startPage(t, {
    before: async (h) => {
      await h.signIn(A, 1);
      id = await h.fakeMessage(A, rfc822({
        from: ['', 'promo@spam.example'], to: [['', A]], subject, messageId: 'spam-1@spam.example',
        at: Date.UTC(2026, 11, 1), text: '当選しました。',
      }), ['SPAM', 'TRASH']);
      await h.invoke('sync_now', { account: A });
    },
  });
  await booted(h);
  await holdTime(h);
  await goTo(h, 'ゴミ箱', subject);
  await openThread(h, subject);
  await toolbar(h).getByRole('button', { name: 'ゴミ箱から復元', exact: true }).click();
  await h.waitFor('thread_modify', 1, true);
  const [restore] = await h.log('thread_modify');
  assert.deepEqual(restore.args, { account: A, threadIds: [id], add: ['INBOX'], remove: ['TRASH', 'SPAM'] });
  assert.equal((await h.log('thread_untrash')).length, 0);
  await bar(h).getByText('1 件を復元しました', { exact: true }).waitFor();
  await rowOf(h, subject).waitFor({ state: 'detached' });

  assert.deepEqual(await delivered(h, 1), [[id, ['INBOX'], ['TRASH', 'SPAM']]]);
  assert.deepEqual(await labelsAtFake(h, id), ['INBOX']);
  await h.clock({ hold: true });
  await h.invoke('sync_now', { account: A });
  await goTo(h, '受信トレイ', subject);
  await goTo(h, '迷惑メール');
  await h.page.locator('.mb-empty').waitFor();
  assert.equal(await rowOf(h, subject).count(), 0);
  assert.deepEqual(h.errors, []);
});
