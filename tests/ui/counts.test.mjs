// The unread counts follow the store at once: opening an unread thread,
// marking one unread, archiving, trashing and reporting one as spam, and an
// undo, move the inbox's count in the sidebar, the account's in the account
// menu and in the settings dialog, with both clocks held and the workers
// stopped, so that no synchronisation round can run and bring them. The
// sidebar shows the new count in the first animation frame after the page
// read the action's answer.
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

// Before the page's scripts (and before the test holds the page's clock,
// which would hold its animation frames too): for each command's answer, the
// inbox's count in the sidebar when the page read it and in each of the
// next animation frames, until it changed (at most 30 frames).
function watchFrames() {
  const frame = window.requestAnimationFrame.bind(window);
  const fetch0 = window.fetch.bind(window);
  const answers = (window.__answers = []);
  const inbox = () => {
    const entry = [...document.querySelectorAll('.mb-label')].find((e) => e.querySelector('.mb-label-name')?.textContent === '受信トレイ');
    return Number(entry?.querySelector('.mb-count')?.textContent ?? 0);
  };
  window.fetch = async (input, init) => {
    const res = await fetch0(input, init);
    if (String(input) !== '/ipc') return res;
    const cmd = JSON.parse(init.body).cmd;
    const text0 = res.text.bind(res);
    res.text = async () => {
      const text = await text0();
      const seen = { cmd, before: inbox(), frames: [] };
      answers.push(seen);
      const look = () => {
        seen.frames.push(inbox());
        if (seen.frames.at(-1) === seen.before && seen.frames.length < 30) frame(look);
      };
      frame(look);
      return text;
    };
    return res;
  };
}

/**
 * The animation frames after the page read the `nth` answer of `cmd` until
 * the sidebar's inbox count changed (0: the first frame shows the change),
 * and the count then.
 */
async function framesAfter(h, cmd, nth) {
  const seen = await h.page.waitForFunction(([cmd, nth]) => {
    const a = window.__answers.filter((x) => x.cmd === cmd)[nth];
    // Not before the first frame after the answer has looked.
    return a && a.frames.length > 0 && (a.frames.at(-1) !== a.before || a.frames.length >= 30) && a;
  }, [cmd, nth]);
  const { frames } = await seen.jsonValue();
  return { frames: frames.length - 1, count: frames.at(-1) };
}

/** Until the sidebar shows `n`; then the account menu and the settings dialog must show it too. */
async function showsEverywhere(h, n) {
  await h.page.waitForFunction((n) => {
    const entry = [...document.querySelectorAll('.mb-label')].find((e) => e.querySelector('.mb-label-name')?.textContent === '受信トレイ');
    return Number(entry?.querySelector('.mb-count')?.textContent ?? 0) === n;
  }, n);
  assert.deepEqual([await sidebar(h), await accountMenu(h), await settingsDialog(h)], [n, n, n]);
}

test('opening, marking unread, archiving, trashing, spam and undo move every unread count in the next frame, without a synchronisation', async (t) => {
  let seed;
  const h = await startPage(t, {
    before: async (h) => { seed = await seedMailbox(h, A, { inbox: 12, trashed: 0, categories: [] }); },
    initScript: watchFrames,
  });
  const unread = seed.inbox.filter((x) => x.unread);
  await row(h, unread[0].id).waitFor();
  await holdTime(h);
  const syncs = await count(h, 'sync_now');
  await showsEverywhere(h, unread.length);
  const delays = [];
  /** The action's answer (the `nth` of `cmd`) moved the sidebar to `n` in the next frame; every count shows it. */
  const next = async (what, cmd, nth, n) => {
    const got = await framesAfter(h, cmd, nth);
    delays.push(`${what} ${got.frames}`);
    assert.deepEqual(got, { frames: 0, count: n }, what);
    await showsEverywhere(h, n);
  };
  const rowButton = async (id, name) => {
    await row(h, id).hover();
    await row(h, id).locator(`.mb-row-actions button[aria-label="${name}"]`).click();
  };

  // Opening an unread thread marks it read: one less everywhere.
  await row(h, unread[0].id).locator('.mb-subject').click();
  await next('open', 'thread_mark_read', 0, unread.length - 1);

  // Marked unread again from the reader: back up.
  await h.page.getByRole('toolbar').getByRole('button', { name: '未読にする', exact: true }).click();
  await next('unread', 'thread_modify', 0, unread.length);

  // An unread thread archived from its row: out of the inbox's count; undone: back in.
  await rowButton(unread[1].id, 'アーカイブ');
  await next('archive', 'thread_modify', 1, unread.length - 1);
  await h.page.locator('.shell-bar').getByRole('button', { name: '元に戻す' }).click();
  await next('undo', 'op_undo', 0, unread.length);

  // Trashed from its row; an unread one reported as spam from the reader
  // (opened, so marked unread there first).
  await rowButton(unread[2].id, 'ゴミ箱に移動');
  await next('trash', 'thread_trash', 0, unread.length - 1);
  await row(h, unread[3].id).locator('.mb-subject').click();
  await next('open', 'thread_mark_read', 1, unread.length - 2);
  await h.page.getByRole('toolbar').getByRole('button', { name: '未読にする', exact: true }).click();
  await next('unread', 'thread_modify', 2, unread.length - 1);
  await h.page.getByRole('toolbar').getByRole('button', { name: 'その他', exact: true }).click();
  await h.page.getByRole('menu').getByRole('menuitem', { name: '迷惑メールに報告' }).click();
  await next('spam', 'thread_mark_spam', 0, unread.length - 2);

  t.diagnostic(`frames from the answer to the sidebar's change: ${delays.join(', ')}`);
  assert.equal(await count(h, 'sync_now'), syncs, 'no synchronisation ran');
  assert.deepEqual(h.errors, []);
});
