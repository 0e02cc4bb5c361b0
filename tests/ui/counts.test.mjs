// The unread counts follow the store at once: opening an unread thread,
// marking one unread and archiving one move the inbox's count in the
// sidebar, the account's in the account menu and in the settings dialog,
// with both clocks held and the workers stopped, so that no synchronisation
// round can run and bring them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { count, holdTime, startPage } from './harness.mjs';
import { seedMailbox } from './seed.mjs';

const A = 'alice@example.com';
const row = (h, id) => h.page.locator(`li.mb-row[data-thread-id="${id}"]`);

/** The count shown beside an entry, 0 when none shows. */
const countIn = async (entry) => {
  const c = entry.locator('.mb-count');
  return (await c.count()) === 0 ? 0 : Number(await c.textContent());
};

const sidebar = (h) => countIn(h.page.locator('.mb-label').filter({ has: h.page.getByText('受信トレイ', { exact: true }) }));

async function accountMenu(h) {
  await h.page.getByRole('button', { name: 'アカウント' }).click();
  const item = h.page.getByRole('menuitem').filter({ hasText: A });
  await item.waitFor();
  const n = await countIn(item);
  await h.page.getByRole('button', { name: 'アカウント' }).click();
  return n;
}

async function settingsDialog(h) {
  // The page drops a command repeated within 80 ms, and its clock is held:
  // its time moves on (no timer fires) so that each opening counts.
  await h.page.clock.setSystemTime(await h.page.evaluate(() => Date.now() + 1000));
  await h.emit('menu-command', 'settings');
  const dialog = h.page.locator('dialog.st-dialog[open]');
  const entry = dialog.locator('.st-accounts li').filter({ hasText: A }).getByRole('button').first();
  await entry.waitFor();
  const n = await countIn(entry);
  await h.page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  return n;
}

/** Until the sidebar shows `n`; then the account menu and the settings dialog must show it too. */
async function showsEverywhere(h, n) {
  await h.page.waitForFunction((n) => {
    const entry = [...document.querySelectorAll('.mb-label')].find((e) => e.querySelector('.mb-label-name')?.textContent === '受信トレイ');
    return Number(entry?.querySelector('.mb-count')?.textContent ?? 0) === n;
  }, n);
  assert.deepEqual([await sidebar(h), await accountMenu(h), await settingsDialog(h)], [n, n, n]);
}

test('opening, marking unread and archiving move every unread count at once, without a synchronisation', async (t) => {
  let seed;
  const h = await startPage(t, {
    before: async (h) => { seed = await seedMailbox(h, A, { inbox: 12, trashed: 0, categories: [] }); },
  });
  const unread = seed.inbox.filter((x) => x.unread);
  await row(h, unread[0].id).waitFor();
  await holdTime(h);
  const syncs = await count(h, 'sync_now');
  await showsEverywhere(h, unread.length);

  // Opening an unread thread marks it read: one less everywhere.
  await row(h, unread[0].id).locator('.mb-subject').click();
  await h.waitFor('thread_mark_read', 1, true);
  await showsEverywhere(h, unread.length - 1);

  // Marked unread again from the reader: back up.
  await h.page.getByRole('toolbar').getByRole('button', { name: '未読にする', exact: true }).click();
  await h.waitFor('thread_modify', 1, true);
  await showsEverywhere(h, unread.length);

  // An unread thread archived from its row: out of the inbox's count.
  await row(h, unread[1].id).hover();
  await row(h, unread[1].id).locator('.mb-row-actions button[aria-label="アーカイブ"]').click();
  await h.waitFor('thread_modify', 2, true);
  await showsEverywhere(h, unread.length - 1);

  assert.equal(await count(h, 'sync_now'), syncs, 'no synchronisation ran');
  assert.deepEqual(h.errors, []);
});
