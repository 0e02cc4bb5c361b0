// The mailbox views and the keyboard in Chromium over the real command layer,
// on a seeded mailbox (tests/ui/seed.mjs): paging with a cursor and with
// fetch-more, fetch-more failing at the fake, the first paging's reload,
// the category tabs, archive with and without undo as the fake Gmail sees
// it, the whole road over 120 threads, the "g" chord, "j", the repeat drop
// of "menu-command", Ctrl+digit and the unread filter.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { barrier, count, holdTime, READ_AHEAD_QUERY, rowCount, rowIds, settled, startPage, until } from './harness.mjs';
import { rfc822, seedMailbox } from './seed.mjs';

const A = 'alice@example.com';
const bar = (h) => h.page.locator('.shell-bar');
const banner = (h) => h.page.locator('.shell-banner');
const row = (h, id) => h.page.locator(`li.mb-row[data-thread-id="${id}"]`);

/** Scrolls the list to its end (the scroll handler decides on paging). */
const scrollToEnd = (h) => h.page.locator('.mb-scroll').evaluate((el) => { el.scrollTop = el.scrollHeight; });

/** The fake's threads.modify requests, each with the thread id of its path. */
const modifiesAtFake = async (h) => (await h.control('/test/fake/log')).gmail
  .filter((r) => r.operation === 'threads.modify').map((r) => r.path.match(/threads\/([^/]+)\/modify/)?.[1]);

const untilFake = (h, pred) => until(() => modifiesAtFake(h), pred);

/**
 * The seeded mailbox of seed.mjs for account A (kept as `h.seed`), with the
 * background workers stopped: only the page synchronises.
 */
const seeded = (options = {}, then) => async (h) => {
  h.seed = await seedMailbox(h, A, options);
  if (then) await then(h);
};

/**
 * Boot is over: its synchronisation and first paging answered, and the
 * reloads that follow them answered too, so nothing reloads the list under
 * the test.
 */
async function ready(h) {
  await h.waitFor('sync_now', 1, true);
  const [sync] = await h.log('sync_now');
  const before = (await h.log('threads_list')).filter((c) => c.seq < sync.seq).length;
  await h.waitFor('threads_list', before + 1, true);
  await firstPaging(h, 'INBOX');
  await h.page.locator('li.mb-row').first().waitFor();
  await barrier(h);
}

/**
 * The first paging of a label just opened answered, and the reload it asks
 * for when it added rows answered too.
 */
async function firstPaging(h, labelId) {
  const mine = (l) => l.filter((c) => c.args.bootstrapOnly && c.args.labelId === labelId && c.answer);
  const [boot] = mine(await until(() => h.log('threads_fetch_more'), (l) => mine(l).length > 0)).slice(-1);
  if (boot?.answer.ok && boot.answer.value.added > 0)
    await until(() => h.log('threads_list'), (l) => l.some((c) => c.seq > boot.seq && c.answer));
}

test('scroll to the end with a cursor while the fake gains a thread: the next page appended, only unseen ids', async (t) => {
  const h = await startPage(t, { before: seeded() });
  await ready(h);
  const first = await rowIds(h);
  assert.deepEqual(first, h.seed.inbox.slice(0, 50).map((x) => x.id));
  const boot = (await h.log('threads_list')).at(-1);
  assert.ok(boot.answer.ok && boot.answer.value.nextCursor, JSON.stringify(boot.args));
  // The fake gains a thread meanwhile (not yet synchronised) and one shown
  // row moves just behind the cursor, so the cursor page answers it again.
  await h.fakeMessage(A, rfc822({
    from: ['新着 太郎', 'new@example.jp'], to: [['', A]], subject: '新しいスレッド', text: '本文', at: Date.now(), messageId: 'gained@example.org',
  }));
  const last = first.at(-1);
  const moved = first[10];
  await h.store(`UPDATE threads SET last_message_at =
    (SELECT last_message_at FROM threads WHERE id = '${last}') - 1 WHERE id = '${moved}'`);
  const lists = await count(h, 'threads_list');
  await scrollToEnd(h);
  await h.waitFor('threads_list', lists + 1, true);
  await rowCount(h, 99);
  const calls = await h.log('threads_list');
  assert.equal(calls.length, lists + 1);
  const page = calls[lists];
  assert.deepEqual(page.args.cursor, boot.answer.value.nextCursor);
  assert.equal(page.args.limit, 50);
  assert.equal(page.answer.value.items[0].id, moved);
  const ids = await rowIds(h);
  assert.equal(new Set(ids).size, ids.length);
  assert.deepEqual(ids.slice(0, 50), first);
  assert.deepEqual(ids.slice(50), page.answer.value.items.map((x) => x.id).filter((id) => id !== moved));
  // Paging from the local store asked Gmail for nothing.
  assert.equal(await count(h, 'threads_fetch_more'), 1);  // the bootstrap only
  assert.equal(await count(h, 'sync_now'), 1);
  assert.deepEqual(h.errors, []);
});

test('cursor page empty and fetch-more answers 0: exhausted, no further threads_fetch_more', async (t) => {
  const h = await startPage(t, { before: seeded({ inbox: 50, trashed: 0 }) });
  await ready(h);
  assert.equal((await rowIds(h)).length, 50);
  await scrollToEnd(h);
  const more = () => h.log('threads_fetch_more').then((l) => l.filter((c) => !c.args.bootstrapOnly));
  await h.waitFor('threads_fetch_more', 2, true);
  const [f] = await more();
  assert.equal(f.answer.value.added, 0);
  const pages = (await h.log('threads_list')).filter((c) => c.args.cursor);
  assert.equal(pages.length, 1);
  assert.deepEqual(pages[0].answer.value.items, []);
  // Scrolling again, and a reload that renders the list anew, page no more.
  await h.page.locator('.mb-scroll').evaluate((el) => { el.scrollTop = 0; });
  await scrollToEnd(h);
  const labels = await count(h, 'labels_list');
  await h.emit('threads:changed', { account: A, threadIds: [] });
  await h.waitFor('labels_list', labels + 1, true);
  await barrier(h);
  await scrollToEnd(h);
  await barrier(h);
  assert.equal((await more()).length, 1);
  assert.equal((await rowIds(h)).length, 50);
});

test('fetch-more fails at the fake (503): the banner, net_offline asked after the first paging, rows and selection unchanged', async (t) => {
  // No cursor kept for the inbox: the first paging and every later one ask Gmail.
  const h = await startPage(t, {
    before: seeded({ inbox: 50, trashed: 0 }, async (h) => {
      await h.store(`DELETE FROM kv WHERE key = 'cursor:${A}:INBOX'`);
      await h.gmailFault({ kind: 'serverError', status: 503, operation: 'threads.list', times: -1 });
      await h.hold('threads_fetch_more', { bootstrapOnly: true });
      await h.clock({ skipSleeps: true });  // the client's retries take no real time
    }),
  });
  await h.waitHeld('threads_fetch_more');
  await h.page.locator('li.mb-row').nth(5).waitFor();
  const ids = await rowIds(h);
  const [opened, picked] = [ids[2], ids[5]];
  await row(h, opened).locator('.mb-subject').click();
  await h.waitFor('thread_get', 1, true);
  await row(h, picked).locator('.mb-row-avatar').click();
  await h.page.locator('.mb-selection .mb-title', { hasText: '1 件選択' }).waitFor();
  const selection = async () => ({
    ids: await rowIds(h),
    // The opened and the checked rows are read where they render, at the top.
    top: await h.page.locator('.mb-scroll').evaluate((el, first) => {
      el.scrollTop = 0;
      return new Promise((r) => {
        const seen = () => (el.querySelector(`li.mb-row[data-thread-id="${first}"]`) ? r(el.scrollTop) : requestAnimationFrame(seen));
        seen();
      });
    }, ids[0]),
    current: await h.page.locator('.mb-row-body[aria-current="true"]').evaluateAll((els) => els.map((e) => e.closest('li').dataset.threadId)),
    checked: await h.page.locator('.mb-row-avatar[aria-pressed="true"]').evaluateAll((els) => els.map((e) => e.closest('li').dataset.threadId)),
  });
  const shown = await selection();
  assert.deepEqual(shown, { ids, top: 0, current: [opened], checked: [picked] });

  await h.waitFor('threads_fetch_more', 1, true);  // ran at the fake while held
  await h.release('threads_fetch_more');
  await banner(h).waitFor();
  const [boot] = await h.log('threads_fetch_more');
  assert.equal(boot.answer.ok, false);
  assert.match(boot.answer.error, /^http 503: /);
  const japanese = (raw) => `Gmail が一時的に応答できませんでした。しばらくしてから再試行してください。詳細: ${raw}`;
  assert.equal(await banner(h).textContent(), japanese(boot.answer.error));
  const asked = await until(() => h.log('net_offline'), (l) => l.some((c) => c.seq > boot.seq && c.answer));
  assert.ok(asked.some((c) => c.seq > boot.seq), JSON.stringify(asked));
  // The boot's synchronisation reloads the list meanwhile (no barrier: the
  // page's own net_offline answer may hide the offline strip at once).
  await h.waitFor('sync_now', 1, true);
  const [sync] = await h.log('sync_now');
  await until(() => h.log('threads_list'), (l) => l.some((c) => c.seq > sync.seq && c.answer));
  assert.deepEqual(await selection(), shown);

  // Paging's fetch-more fails the same way: its text in the banner, nothing moved, the paging state ends.
  await scrollToEnd(h);
  await h.waitFor('threads_fetch_more', 2, true);
  const [, paging] = await h.log('threads_fetch_more');
  assert.equal(paging.args.bootstrapOnly, undefined);
  assert.equal(paging.answer.ok, false);
  await h.page.locator('.mb-paging').waitFor({ state: 'detached' });
  assert.equal(await banner(h).textContent(), japanese(paging.answer.error));
  assert.deepEqual(await selection(), shown);
  const requests = (await h.control('/test/fake/log')).gmail.filter((r) => r.operation === 'threads.list');
  assert.ok(requests.length >= 2, JSON.stringify(requests));
});

test('the first paging adds n: a reload asks for at least rows + n from the top, and the list keeps them', async (t) => {
  const n = 7;
  const h = await startPage(t, {
    before: seeded({}, (h) => h.answer('threads_fetch_more', { added: n }, { match: { bootstrapOnly: true } })),
  });
  await h.waitFor('threads_fetch_more', 1, true);
  await h.waitFor('sync_now', 1, true);
  await rowCount(h, 50 + n);
  const [open, ...reloads] = await h.log('threads_list');
  assert.equal(open.args.limit, 50);
  const [boot] = await h.log('threads_fetch_more');
  const after = reloads.filter((c) => c.seq > boot.seq);
  assert.ok(after.length > 0);
  // The boot's synchronisation reads the rows in view again after it; the rows beyond them stay.
  assert.ok(after.some((c) => !c.args.cursor && c.args.limit >= 50 + n), JSON.stringify(after.map((c) => c.args)));
  assert.deepEqual(await rowIds(h), h.seed.inbox.slice(0, 50 + n).map((x) => x.id));
});

test('categories present: one gives no tabs, two give tabs; going to one gone shows "INBOX"', async (t) => {
  const tabs = (h) => h.page.locator('.mb-tabs [role="tab"]').allTextContents();
  const title = (h) => h.page.locator('.mb-header .mb-title').textContent();
  const cases = [
    // [categories, tab texts]
    [['CATEGORY_SOCIAL'], []],
    [['CATEGORY_SOCIAL', 'CATEGORY_PROMOTIONS'], ['受信トレイ全体', 'ソーシャル', 'プロモーション']],
  ];
  for (const [categories, want] of cases) {
    await t.test(categories.join(' '), async (t) => {
      const h = await startPage(t, { before: seeded({ inbox: 24, trashed: 0, categories }) });
      await ready(h);
      assert.deepEqual((await tabs(h)).map((s) => s.replace(/\d+$/, '')), want);
      if (want.length === 0) return;
      // A tab shows its category's threads.
      await h.page.getByRole('tab', { name: /^ソーシャル/ }).click();
      await h.page.locator('.mb-tab-shown', { hasText: 'ソーシャル' }).waitFor();
      const social = h.seed.inbox.filter((x) => x.category === 'CATEGORY_SOCIAL').map((x) => x.id);
      await rowCount(h, social.length);
      assert.deepEqual(await rowIds(h), social);
      await firstPaging(h, 'CATEGORY_SOCIAL');
      assert.equal((await h.log('threads_list')).at(-1).args.labelId, 'CATEGORY_SOCIAL');
      assert.equal(await title(h), '受信トレイ');
      // A category gone behind the page's back (from Gmail and the store,
      // unannounced): its tab, still shown, leads to the inbox.
      await h.dropFakeLabel(A, 'CATEGORY_PROMOTIONS');
      await h.store("DELETE FROM labels WHERE id = 'CATEGORY_PROMOTIONS'");
      const lists = await count(h, 'threads_list');
      await h.page.getByRole('tab', { name: /^プロモーション/ }).click();
      await h.waitFor('threads_list', lists + 1, true);
      assert.equal((await h.log('threads_list')).at(-1).args.labelId, 'INBOX');
      await h.page.locator('.mb-tabs').waitFor({ state: 'detached' });
      await rowCount(h, 24);
      assert.equal(await title(h), '受信トレイ');
      await h.page.locator('nav[aria-label="ラベル"] .mb-label[aria-current="page"]', { hasText: '受信トレイ' }).waitFor();
    });
  }
});

test('archive 3 checked, no undo: one thread_modify with all ids, the text, unchecked; one modify per thread at the fake after the window', async (t) => {
  const h = await startPage(t, { before: seeded({ inbox: 5, trashed: 0 }) });
  await ready(h);
  await h.workers(true);  // the outbox
  await holdTime(h);  // the bar and the window last until the test moves on
  const ids = await rowIds(h);
  const picked = ids.slice(0, 3);
  for (const id of picked) await row(h, id).locator('.mb-row-avatar').click();
  await h.page.locator('.mb-selection .mb-title', { hasText: '3 件選択' }).waitFor();
  await h.page.locator('.mb-selection').getByRole('button', { name: 'アーカイブ' }).click();
  await h.waitFor('thread_modify', 1, true);
  const mods = await h.log('thread_modify');
  assert.equal(mods.length, 1);
  assert.deepEqual([...mods[0].args.threadIds].sort(), [...picked].sort());
  assert.deepEqual(mods[0].args.remove, ['INBOX']);
  await bar(h).getByText('3 件をアーカイブしました', { exact: true }).waitFor();
  await h.page.locator('.mb-selection').waitFor({ state: 'detached' });
  await rowCount(h, 2);
  // Within the window the fake has seen nothing; after it, one modify each.
  assert.deepEqual(await modifiesAtFake(h), []);
  await h.clock({ advanceMs: 60_000, hold: false });
  const got = await untilFake(h, (m) => m.length >= 3);
  assert.deepEqual([...got].sort(), [...picked].sort());
});

test('archive, "元に戻す" in time: op_undo answers true and the fake never sees that modify', async (t) => {
  const h = await startPage(t, { before: seeded({ inbox: 3, trashed: 0 }) });
  await ready(h);
  await h.workers(true);  // the outbox
  await holdTime(h);  // "元に戻す" stays, in time, until the test moves on
  const [undone, kept] = await rowIds(h);
  const archive = async (id) => {
    await row(h, id).hover();
    await row(h, id).locator('.mb-row-actions button[aria-label="アーカイブ"]').click();
    await row(h, id).waitFor({ state: 'detached' });
  };
  await archive(undone);
  await bar(h).getByRole('button', { name: '元に戻す' }).click();
  await h.waitFor('op_undo', 1, true);
  const [u] = await h.log('op_undo');
  assert.deepEqual(u.answer, { ok: true, value: true });
  await row(h, undone).waitFor();
  // A later archive left alone reaches the fake: the undone one never does.
  await archive(kept);
  await h.clock({ advanceMs: 60_000, hold: false });
  const got = await untilFake(h, (m) => m.length >= 1);
  await h.clock({ advanceMs: 60_000 });
  assert.deepEqual(got, [kept]);
  assert.deepEqual(await modifiesAtFake(h), [kept]);
});

test('the whole road over 120 threads: page to the end, archive three without undo and one with it; the fake agrees', async (t) => {
  const h = await startPage(t, { before: seeded() });
  await ready(h);
  const inbox = h.seed.inbox.map((x) => x.id);
  // The seeding shows as seeded: names and subjects as text, stars, clips and the label's chips.
  const top = h.seed.inbox[0];
  assert.equal(await row(h, top.id).locator('.mb-sender').textContent(), top.name);
  assert.equal(await row(h, top.id).locator('.mb-subject').textContent(), top.subject);
  const shown = (sel) => h.page.locator(`li.mb-row:has(${sel})`).evaluateAll((els) => els.map((e) => e.dataset.threadId));
  const firstFifty = h.seed.inbox.slice(0, 50);
  assert.deepEqual(await shown('.mb-starred'), firstFifty.filter((x) => x.starred).map((x) => x.id));
  assert.deepEqual(await shown('.mb-clip'), firstFifty.filter((x) => x.attachment).map((x) => x.id));
  assert.deepEqual(await shown('.mb-chip'), firstFifty.filter((x) => x.labelled).map((x) => x.id));
  assert.equal(await h.page.locator('.mb-sender', { hasText: 'noreply@example.net' }).count() > 0, true);

  // Page to the end: 50, 100, 120 (a short page ends the cursor), then fetch-more answering 0.
  for (const n of [100, 120]) {
    await scrollToEnd(h);
    await rowCount(h, n);
  }
  await scrollToEnd(h);
  await until(() => h.log('threads_fetch_more'), (l) => l.filter((c) => !c.args.bootstrapOnly && c.answer).length > 0);
  await barrier(h);
  assert.deepEqual(await rowIds(h), inbox);
  const pages = (await h.log('threads_list')).filter((c) => c.args.cursor);
  assert.deepEqual(pages.map((c) => c.answer.value.items.length), [50, 20]);
  const more = (await h.log('threads_fetch_more')).filter((c) => !c.args.bootstrapOnly);
  assert.deepEqual(more.map((c) => c.answer.value), [{ added: 0 }]);
  await scrollToEnd(h);
  await barrier(h);
  assert.equal((await h.log('threads_fetch_more')).length, 2);

  // Archive the last three checked, then one more by its row's button and undo that.
  await h.workers(true);  // the outbox
  await holdTime(h);  // the bars and the windows last until the test moves on
  const picked = inbox.slice(-3);
  for (const id of picked) await row(h, id).locator('.mb-row-avatar').click();
  await h.page.locator('.mb-selection .mb-title', { hasText: '3 件選択' }).waitFor();
  await h.page.locator('.mb-selection').getByRole('button', { name: 'アーカイブ' }).click();
  await bar(h).getByText('3 件をアーカイブしました', { exact: true }).waitFor();
  await rowCount(h, 117);
  const [mod] = await h.log('thread_modify');
  assert.deepEqual([...mod.args.threadIds].sort(), [...picked].sort());
  // The reload (once the frame showing the action is painted) reads the
  // three threads by id, not the list; a reload never shortens it. The rows
  // leave before it is sent.
  const reload = (await until(() => h.log('threads_list'), (l) => l.at(-1).seq > mod.seq)).at(-1);
  assert.deepEqual([...reload.args.threadIds].sort(), [...picked].sort(), JSON.stringify(reload.args));
  const undone = inbox[0];
  await h.page.locator('.mb-scroll').evaluate((el) => { el.scrollTop = 0; });
  await row(h, undone).hover();
  await row(h, undone).locator('.mb-row-actions button[aria-label="アーカイブ"]').click();
  await row(h, undone).waitFor({ state: 'detached' });
  await bar(h).getByRole('button', { name: '元に戻す' }).click();
  await h.waitFor('op_undo', 1, true);
  assert.deepEqual((await h.log('op_undo'))[0].answer, { ok: true, value: true });
  await row(h, undone).waitFor();
  // The undo's reload reads the undone thread by id: it takes its place
  // again, and every row stays (the whole label is loaded).
  await rowCount(h, 117);
  assert.deepEqual((await h.log('threads_list')).at(-1).args.threadIds, [undone]);
  assert.deepEqual(await rowIds(h), inbox.slice(0, -3));

  // After the window the fake has seen one modify per archived thread and none for the undone one.
  await h.clock({ advanceMs: 60_000, hold: false });
  const got = await untilFake(h, (m) => m.length >= 3);
  await h.clock({ advanceMs: 60_000 });
  assert.deepEqual([...got].sort(), [...picked].sort());
  assert.deepEqual([...(await modifiesAtFake(h))].sort(), [...picked].sort());
  const labels = new Map((await h.fakeMessages(A)).map((m) => [m.id, m.labels]));
  for (const id of picked) assert.equal(labels.get(id).includes('INBOX'), false, id);
  assert.equal(labels.get(undone).includes('INBOX'), true);
  assert.deepEqual(h.errors, []);
});

test('keyboard: Ctrl+2, the "g" chord at 900 / 700 ms, "j" at 1280 and 899 px, "help" twice within 80 / 81 ms apart', async (t) => {
  const h = await startPage(t, { before: seeded({ inbox: 3, trashed: 0 }) });
  await ready(h);
  const p = h.page;
  await p.clock.pauseAt(new Date());
  const labels = p.locator('nav[aria-label="ラベル"] .mb-label');
  const lists0 = await count(h, 'threads_list');
  await p.keyboard.press('Control+2');
  await labels.nth(1).and(p.locator('[aria-current="page"]')).waitFor();
  await h.waitFor('threads_list', lists0 + 1, true);
  const second = (await h.log('threads_list')).at(-1).args.labelId;
  assert.notEqual(second, 'INBOX');
  await firstPaging(h, second);

  const inbox = async () => (await h.log('threads_list')).filter((c) => c.args.labelId === 'INBOX').length;
  const before = await inbox();
  await p.keyboard.press('g');
  await p.clock.runFor(900);
  await p.keyboard.press('i');
  await p.clock.runFor(50);
  await barrier(h);
  assert.equal(await inbox(), before);
  await p.keyboard.press('g');
  await p.clock.runFor(700);
  await p.keyboard.press('i');
  await labels.nth(0).and(p.locator('[aria-current="page"]')).waitFor();
  // The label shows current as it opens: its loading answered first.
  await settled(h);
  assert.equal(await inbox(), before + 1);
  await p.locator('li.mb-row').first().waitFor();

  // "j" with nothing selected: wide, it selects the first row; narrow, it opens it.
  const first = (await rowIds(h))[0];
  const gets = await count(h, 'thread_get');
  await p.keyboard.press('j');
  await p.clock.runFor(50);
  await p.locator(`li.mb-row[data-thread-id="${first}"] .mb-row-body[aria-current="true"]`).waitFor();
  await barrier(h);
  assert.equal(await count(h, 'thread_get'), gets);

  // The dialog opens in an effect run after an animation frame (or the
  // renderer's 100 ms fallback): with the page's clock held, only moving it
  // on brings that frame. It is moved a frame at a time until the dialog
  // shows, since on a loaded machine the effect may not be scheduled yet
  // when the first frame passes; the milliseconds moved are counted.
  const FRAME = 16;
  const help = p.locator('.kb-help');
  const openHelp = async (limit) => {
    for (let moved = FRAME; moved <= limit; moved += FRAME) {
      await p.clock.runFor(FRAME);
      if (await help.isVisible()) return moved;
    }
    await help.waitFor();
    return limit;
  };
  await h.emit('menu-command', 'help');
  await h.emit('menu-command', 'help');
  await barrier(h);
  await openHelp(7 * FRAME);
  await p.keyboard.press('Escape');
  await p.clock.runFor(5);
  await help.waitFor({ state: 'hidden' });
  await p.clock.runFor(100);
  await h.emit('menu-command', 'help');
  await barrier(h);
  const moved = await openHelp(5 * FRAME);
  assert.ok(moved < 81, `the dialog took ${moved} ms of the page's time to open`);
  await p.clock.runFor(81 - moved);
  await h.emit('menu-command', 'help');
  await barrier(h);
  await p.clock.runFor(5);
  await help.waitFor({ state: 'hidden' });
  assert.deepEqual(h.errors, []);
});

test('"j" in a window 899 px wide opens the first row', async (t) => {
  const h = await startPage(t, { width: 899, before: seeded({ inbox: 3, trashed: 0 }) });
  await ready(h);
  const first = (await rowIds(h))[0];
  await h.page.keyboard.press('j');
  await h.waitFor('thread_get', 1, true);
  assert.equal((await h.log('thread_get'))[0].args.threadId, first);
});

test('unread filter with none unread: "未読のメールはありません"', async (t) => {
  const h = await startPage(t, {
    before: async (h) => {
      await seeded({ inbox: 3, trashed: 0 })(h);
      await h.store("UPDATE threads SET is_unread = 0; DELETE FROM thread_labels WHERE label_id = 'UNREAD';");
    },
  });
  await ready(h);
  await h.page.getByRole('button', { name: '未読', exact: true }).click();
  await h.page.locator('.mb-empty', { hasText: '未読のメールはありません' }).waitFor();
  assert.equal(await h.page.locator('li.mb-row').count(), 0);
});

/** `n` summaries "<prefix>-0", … newest first: far more than the list renders at once. */
const manyRows = (n, prefix) => Array.from({ length: n }, (_, i) => ({
  id: `${prefix}-${i}`, snippet: `snippet ${i}`, subject: `Row ${i}`, lastMessageAt: 1_700_000_000_000 - i * 60_000,
  messageCount: 1, isUnread: false, isStarred: false, hasAttachment: false,
  participants: [{ name: 'Sender', email: 'sender@example.org' }], labels: ['INBOX'],
}));

/** A page whose every label lists `items` (answered by the harness, not the store). */
async function pageOfRows(t, items) {
  const h = await startPage(t, {
    before: async (h) => {
      await h.signIn(A, 1);
      await h.answer('threads_list', { items, nextCursor: null }, { times: 1000 });
    },
  });
  await h.page.getByText('Row 0', { exact: true }).waitFor();
  await barrier(h);
  return h;
}

/** Where the row is: in the list's view, rendered out of it, or not rendered. */
const inViewOf = (h, id) => h.page.evaluate((id) => {
  const el = document.querySelector(`li.mb-row[data-thread-id="${id}"]`);
  if (!el) return 'not rendered';
  const r = el.getBoundingClientRect(), v = document.querySelector('.mb-scroll').getBoundingClientRect();
  return r.top >= v.top - 0.5 && r.bottom <= v.bottom + 0.5 ? 'in view' : 'rendered, out of view';
}, id);

test('a key that selects a row beyond the rendered rows scrolls it into view', async (t) => {
  const items = manyRows(600, 'far');
  const h = await pageOfRows(t, items);
  const list = h.page.locator('.mb-scroll');
  const inView = (id) => inViewOf(h, id);
  const rendered = () => h.page.locator('li.mb-row').evaluateAll((els) => els.map((e) => e.dataset.threadId));
  const selected = () => h.page.locator('.mb-row-body[aria-current="true"]').evaluateAll((els) => els.map((e) => e.closest('li').dataset.threadId));
  // A few hundred rows at most are rendered, whatever the number loaded.
  const bounded = async () => { const n = (await rendered()).length; assert.ok(n > 0 && n <= 100, `${n} rows rendered`); };
  assert.equal(await inView('far-599'), 'not rendered');
  await bounded();

  // "k" with nothing selected takes the last row.
  await h.page.keyboard.press('k');
  await h.page.waitForFunction(() => document.querySelector('.mb-row-body[aria-current="true"]'));
  assert.deepEqual(await selected(), ['far-599']);
  assert.equal(await until(() => inView('far-599'), (v) => v === 'in view'), 'in view');
  await bounded();

  // Back at the top, the selected row's neighbour is far below the rendered rows.
  await list.evaluate((el) => { el.scrollTop = 0; });
  assert.equal(await until(() => inView('far-598'), (v) => v === 'not rendered'), 'not rendered');
  await h.page.keyboard.press('k');
  assert.equal(await until(() => inView('far-598'), (v) => v === 'in view'), 'in view');
  assert.deepEqual(await selected(), ['far-598']);

  // A row already in view scrolls nothing.
  await h.page.keyboard.press('j');
  assert.deepEqual(await until(() => selected(), (ids) => ids[0] === 'far-599'), ['far-599']);
  const top = await list.evaluate((el) => el.scrollTop);
  await h.page.keyboard.press('k');
  assert.deepEqual(await until(() => selected(), (ids) => ids[0] === 'far-598'), ['far-598']);
  assert.equal(await list.evaluate((el) => el.scrollTop), top);

  // A search's rows take the place of the label's from the top, and the
  // label's come back, each time with no more rows rendered.
  const found = items.slice(100, 400).map((r) => ({ ...r, id: `found-${r.id}` }));
  await h.answer('search_local', found, { times: 1000 });
  await list.evaluate((el) => { el.scrollTop = 0; });
  await h.page.locator('.mb-search').fill('Row');
  await h.page.waitForFunction(() => document.querySelector('li.mb-row')?.dataset.threadId.startsWith('found-'));
  const shown = await rendered();
  assert.deepEqual(shown, found.slice(0, shown.length).map((r) => r.id));
  await bounded();
  await h.page.locator('.mb-search').fill('');
  await h.page.waitForFunction(() => document.querySelector('li.mb-row')?.dataset.threadId === 'far-0');
  await bounded();
});

test('a new list opens at its top: a search after scrolling, a newer key, the label again, another label', async (t) => {
  const h = await pageOfRows(t, manyRows(600, 'far'));
  const list = h.page.locator('.mb-scroll');
  const found = manyRows(300, 'found');
  await h.answer('search_local', found, { times: 1000 });
  // Scrolled far down, until the top's rows have left the rendered window
  // (between the scroll and the next render they are still there, out of view).
  const scrolledTo = async (id) => {
    await list.evaluate((el) => { el.scrollTop = el.scrollHeight / 2; });
    assert.equal(await until(() => inViewOf(h, id), (v) => v === 'not rendered'), 'not rendered');
    assert.ok(await list.evaluate((el) => el.scrollTop) > 1000);
  };
  const field = h.page.locator('.mb-search');
  const label = h.page.locator('nav[aria-label="ラベル"] .mb-label').nth(1);
  const steps = [
    ['a search', () => field.fill('Row'), 'found-0'],
    ['a newer key', () => field.press('s'), 'found-0'],
    ['the label again', () => field.fill(''), 'far-0'],
    ['another label', () => label.click(), 'far-0'],
  ];
  for (const [name, step, first] of steps) {
    await scrolledTo(first);
    await step();
    assert.equal(await until(() => inViewOf(h, first), (v) => v === 'in view'), 'in view', name);
    assert.equal(await list.evaluate((el) => el.scrollTop), 0, name);
  }
  // The field focused blank read a search ahead, which can reach the back end before or after "Row".
  const queries = (await h.log('search_local')).map((c) => c.args.query);
  assert.deepEqual(queries.filter((q) => q !== READ_AHEAD_QUERY), ['Row', 'Rows']);
  assert.equal(queries.filter((q) => q === READ_AHEAD_QUERY).length, 1);
  await label.and(h.page.locator('[aria-current="page"]')).waitFor();
  assert.deepEqual(h.errors, []);
});

test('a search\'s answer takes over the label\'s row elements: each row as a new list shows it, the selected row marked, a swipe under way and the focused row not handed on, at the top', async (t) => {
  // Rows whose flags differ from the results', so a patched row shows whether it kept any.
  const label = manyRows(600, 'far').map((r, i) => ({ ...r, isUnread: i % 2 === 0, isStarred: i % 3 === 0, hasAttachment: i % 4 === 0 }));
  const found = manyRows(300, 'found').map((r, i) => ({
    ...r, subject: `Found ${i}`, snippet: i % 2 ? '' : `found ${i}`, isUnread: i % 3 === 1, isStarred: i % 4 === 1,
    hasAttachment: i % 5 === 1, participants: i % 6 ? [{ name: `Person ${i}`, email: `p${i}@example.org` }] : [],
  }));
  found.splice(6, 0, label[2]);  // a row in both lists
  const h = await pageOfRows(t, label);
  const p = h.page;
  await row(h, 'far-2').locator('.mb-row-body').click();
  await p.locator('li.mb-row[data-thread-id="far-2"] .mb-row-body[aria-current="true"]').waitFor();
  await h.answer('search_local', found, { times: 10 });
  await p.evaluate(() => {
    const w = window;
    w.old_ = new Set(document.querySelectorAll('li.mb-row'));
    w.far1_ = document.querySelector('li.mb-row[data-thread-id="far-1"]');
    // The elements rendered with the answer, before the margins come.
    new MutationObserver((_, o) => {
      const rows = [...document.querySelectorAll('li.mb-row')];
      if (!rows[0]?.dataset.threadId.startsWith('found-')) return;
      o.disconnect();
      w.first_ = { rendered: rows.length, reused: rows.filter((r) => w.old_.has(r)).length };
    }).observe(document.querySelector('.mb-scroll'), { childList: true, subtree: true, attributes: true });
  });
  // A swipe started on the first row, not ended when the answer comes; a
  // row focused meanwhile (the text put in the field without focusing it).
  const first = row(h, 'far-0');
  const box = await first.boundingBox();
  await p.clock.pauseAt(new Date());
  await p.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await p.mouse.wheel(-Math.ceil(box.width * 0.4), 0);
  await first.locator('.mb-swipe').waitFor();
  await p.evaluate(() => {
    window.far1_.querySelector('.mb-row-body').focus();
    const f = document.querySelector('.mb-search');
    f.value = 'Row';
    f.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await p.waitForFunction(() => window.first_);
  await settled(h);
  const reused = await p.evaluate(() => window.first_);
  assert.ok(reused.rendered > 0 && reused.reused === reused.rendered, JSON.stringify(reused));
  assert.deepEqual(await rowIds(h), found.map((r) => r.id));
  assert.equal(await p.locator('.mb-scroll').evaluate((el) => el.scrollTop), 0);
  assert.deepEqual(await p.locator('.mb-row-body[aria-current="true"]').evaluateAll((els) => els.map((e) => e.closest('li').dataset.threadId)), ['far-2']);
  assert.deepEqual(await p.locator('li.mb-row-selected').evaluateAll((els) => els.map((e) => e.dataset.threadId)), ['far-2']);
  assert.equal(await p.locator('.mb-swipe').count(), 0);
  // The focus stays with its thread: that row's element left with it.
  assert.deepEqual(await p.evaluate(() => ({ connected: window.far1_.isConnected, inRow: document.activeElement?.closest('li.mb-row') !== null })),
    { connected: false, inRow: false });
  await p.clock.runFor(1000);
  await settled(h);
  assert.deepEqual((await h.log()).filter((c) => ['thread_modify', 'thread_trash'].includes(c.cmd)), []);

  // Each row as the same list shows it in elements of its own: scrolled away
  // until the top rows are gone, and back.
  const rowsAsShown = () => p.locator('li.mb-row').evaluateAll((els) => {
    // An emptied style (a swipe's offset gone) shows as none, as on any row after a swipe.
    const tree = (n) => (n.nodeType === Node.TEXT_NODE ? n.data : [n.localName,
      [...n.attributes].filter((a) => a.name !== 'style' || a.value !== '').map((a) => `${a.name}=${a.value}`).sort(),
      [...n.childNodes].map(tree)]);
    return els.map((e) => ({ id: e.dataset.threadId, tree: tree(e) }));
  });
  const patched = await rowsAsShown();
  assert.ok(patched.length >= 20, `${patched.length} rows rendered`);
  await p.locator('.mb-scroll').evaluate((el) => { el.scrollTop = el.scrollHeight / 2; });
  assert.equal(await until(() => inViewOf(h, 'found-0'), (v) => v === 'not rendered'), 'not rendered');
  await p.locator('.mb-scroll').evaluate((el) => { el.scrollTop = 0; });
  assert.equal(await until(() => inViewOf(h, 'found-0'), (v) => v === 'in view'), 'in view');
  await settled(h);
  const fresh = await rowsAsShown();
  const byId = new Map(fresh.map((r) => [r.id, r.tree]));
  const both = patched.filter((r) => byId.has(r.id));
  assert.ok(both.length >= 20, `${both.length} rows in both`);
  for (const r of both) assert.deepEqual(r.tree, byId.get(r.id), r.id);
  assert.equal(await p.evaluate(() => [...document.querySelectorAll('li.mb-row')].filter((r) => window.old_.has(r)).length), 0);
});

test('a local search changes the list only with its answer: held, the tabs and the label\'s rows stay and paging waits; answered, the results without the tabs; failed, the failure; cleared, the label again', async (t) => {
  const h = await startPage(t, { before: seeded() });
  await ready(h);
  const tabs = h.page.locator('.mb-tabs');
  const field = h.page.locator('.mb-search');
  const label = await rowIds(h);
  const loads = async () => (await count(h, 'threads_list')) + (await count(h, 'threads_fetch_more'));
  const before = await loads();
  await h.hold('search_local', { query: 'Quarterly' });
  await field.fill('Quarterly');
  await h.waitHeld('search_local', 1);
  // At the end of the label's rows: a page asked for now would end the search.
  await scrollToEnd(h);
  await settled(h);
  assert.equal(await tabs.count(), 1);
  assert.deepEqual(await rowIds(h), label);
  assert.equal(await loads(), before);
  await h.release('search_local');
  await tabs.waitFor({ state: 'detached' });
  const typed = (l) => l.find((c) => c.args.query === 'Quarterly');
  const answered = typed(await until(() => h.log('search_local'), (l) => (typed(l)?.answer ?? null) !== null));
  const found = answered.answer.value.map((x) => x.id);
  assert.ok(found.length > 0 && found.length < label.length, JSON.stringify(found));
  assert.deepEqual(await rowIds(h), found);
  assert.equal(await h.page.locator('.mb-scroll').evaluate((el) => el.scrollTop), 0);
  assert.equal(await loads(), before);

  const cleared = async () => {
    await field.fill('');
    await tabs.waitFor();
    await settled(h);
    assert.deepEqual(await rowIds(h), label);
  };
  await cleared();
  await h.fail('search_local', 'ストアを読めません');
  await field.fill('Lunch');
  await banner(h).filter({ hasText: 'ストアを読めません' }).waitFor();
  await tabs.waitFor({ state: 'detached' });
  assert.deepEqual(await rowIds(h), label);
  await cleared();
  assert.deepEqual(h.errors, []);
});

test('the blank search field focused reads a search ahead that shows nothing: answered, the label\'s rows stay; answered late, a search\'s results stay; a field holding text reads none', async (t) => {
  const h = await startPage(t, { before: seeded() });
  await ready(h);
  const tabs = h.page.locator('.mb-tabs');
  const field = h.page.locator('.mb-search');
  const label = await rowIds(h);
  const before = await count(h, 'search_local');
  await field.focus();
  await h.waitFor('search_local', before + 1, true);
  await settled(h);
  const [ahead] = (await h.log('search_local')).slice(before);
  assert.deepEqual(ahead.args, { account: A, query: READ_AHEAD_QUERY });
  assert.ok(ahead.answer.ok && ahead.answer.value.length > 0, JSON.stringify(ahead.answer));
  assert.deepEqual(await rowIds(h), label);
  assert.equal(await tabs.count(), 1);
  assert.equal(await field.inputValue(), '');

  // Held past the first key: the key's search ends it in the back end, and
  // neither its late failure nor its rows reach the list or the banner.
  await field.blur();
  await h.hold('search_local');
  await field.focus();
  await h.waitHeld('search_local', 1);
  await field.fill('Quarterly');
  await tabs.waitFor({ state: 'detached' });
  const typed = await until(() => h.log('search_local'), (l) => l.some((c) => c.args.query === 'Quarterly' && c.answer !== null));
  const found = typed.find((c) => c.args.query === 'Quarterly').answer.value.map((x) => x.id);
  assert.deepEqual(await rowIds(h), found);
  await h.release('search_local');
  await until(() => h.log('search_local'), (l) => l.every((c) => c.answer !== null));
  await settled(h);
  assert.deepEqual(await rowIds(h), found);
  assert.equal(await banner(h).count(), 0);

  const searched = await count(h, 'search_local');
  await field.blur();
  await field.focus();
  await settled(h);
  assert.equal(await count(h, 'search_local'), searched);
  assert.deepEqual(h.errors, []);
});

test('a search answer held while the next key is typed: the next key searches at once, the held answer is dropped, the shown one painted in the frame after it arrived', async (t) => {
  const h = await pageOfRows(t, manyRows(600, 'far'));
  await h.hold('search_local', { query: 'R' });
  await h.answer('search_local', manyRows(300, 'found'), { match: { query: 'Ro' } });
  // The page's frames are counted; the answer for "Ro" notes the frame it arrived in,
  // the rows the frame they were put in.
  await h.page.evaluate(() => {
    const w = window;
    w.frames_ = 0;
    const tick = () => { w.frames_++; requestAnimationFrame(tick); };
    requestAnimationFrame(tick);
    const real = w.fetch.bind(w);
    w.fetch = async (url, init) => {
      const res = await real(url, init);
      if (!String(init?.body).includes('"query":"Ro"')) return res;
      const text = await res.text();
      w.arrived_ = w.frames_;
      return new Response(text, { status: res.status, headers: res.headers });
    };
    // The rows rendered with the answer: those over the view and a few beyond
    // (two, and a row each for rounding and the window's step).
    const counts = () => {
      const v = document.querySelector('.mb-scroll').getBoundingClientRect();
      const rows = [...document.querySelectorAll('li.mb-row')];
      return { rendered: rows.length, over: rows.filter((r) => { const q = r.getBoundingClientRect(); return q.bottom > v.top && q.top < v.bottom; }).length };
    };
    w.counts_ = counts;
    new MutationObserver(() => {
      if (w.shown_ === undefined && document.querySelector('li.mb-row')?.dataset.threadId.startsWith('found-')) {
        w.shown_ = w.frames_;
        w.first_ = counts();
      }
    }).observe(document.querySelector('.mb-scroll'), { childList: true, subtree: true });
  });
  const field = h.page.locator('.mb-search');
  await field.press('R');
  await h.waitHeld('search_local', 1);
  await field.press('o');
  await h.page.waitForFunction(() => window.shown_ !== undefined);
  const { arrived, shown } = await h.page.evaluate(() => ({ arrived: window.arrived_, shown: window.shown_ }));
  assert.ok(shown - arrived <= 1, `arrived in frame ${arrived}, shown in frame ${shown}`);
  const first = await h.page.evaluate(() => window.first_);
  assert.ok(first.over > 0 && first.rendered - first.over <= 4, JSON.stringify(first));
  // The margins beyond the view follow in a later frame.
  await until(() => h.page.evaluate(() => window.counts_()), (c) => c.rendered >= c.over + 20);
  const shownRows = await rowIds(h);
  assert.equal(shownRows.length, 300);
  await h.release('search_local');
  // The harness has delivered the late answer once it is logged; settled()
  // waits until the page has read and handled it too.
  await until(() => h.log('search_local'), (l) => l.every((c) => c.answer !== null));
  await settled(h);
  assert.deepEqual(await rowIds(h), shownRows);
  assert.equal(await field.inputValue(), 'Ro');
  assert.deepEqual(h.errors, []);
});
