// The thread list kept current from small reads, in Chromium over the real
// command layer: after each action, "threads:changed" event and
// synchronisation, with 0, 50 and 2,100 rows loaded, the list shows what a
// reload of every loaded row shows (rows, order, labels, flags and counts,
// the sidebar's unread counts); a change nobody named shows at once where the
// user looks and everywhere once scrolled to. And which reads each step made:
// the threads a change named, or the rows in view, never every loaded row.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { barrier, holdTime, startPage } from './harness.mjs';
import { rfc822 } from './seed.mjs';

const A = 'alice@example.com';
const T0 = Date.UTC(2026, 11, 15, 9, 0, 0);
const sql = (s) => `'${String(s).replaceAll("'", "''")}'`;
const row = (h, id) => h.page.locator(`li.mb-row[data-thread-id="${id}"]`);
const bar = (h) => h.page.locator('.shell-bar');
const pid = (i) => `p${String(i).padStart(5, '0')}`;

/**
 * `n` threads written into the store behind the page's back, one message
 * each, newest first from `top` a minute apart: every third unread, every
 * seventh starred, every fifth under the user label `label`.
 */
async function plant(h, n, label, { from = 0, top = T0 } = {}) {
  const q = `WITH RECURSIVE k(i) AS (SELECT ${from} UNION ALL SELECT i + 1 FROM k WHERE i < ${from + n - 1})`;
  const id = "printf('p%05d', i)";
  // Each label with the rule of the threads that carry it: i % m = r.
  const labels = `(SELECT 'INBOX' AS l, 1 AS m, 0 AS r UNION ALL SELECT 'UNREAD', 3, 0 UNION ALL SELECT 'STARRED', 7, 1
    UNION ALL SELECT ${sql(label)}, 5, 2) x`;
  await h.store(`
    ${q} INSERT INTO threads (account_id, id, snippet, subject, last_message_at, message_count, is_unread, is_starred, participants)
      SELECT ${sql(A)}, ${id}, 'snippet ' || i, '植えたスレッド ' || i, ${top} - (i - ${from}) * 60000, 1, i % 3 = 0, i % 7 = 1,
        '[{"name":"送信 者","email":"sender@example.jp"}]' FROM k;
    ${q} INSERT INTO messages (account_id, id, thread_id, internal_date, from_name, from_email, subject, snippet)
      SELECT ${sql(A)}, 'm' || ${id}, ${id}, ${top} - (i - ${from}) * 60000, '送信 者', 'sender@example.jp', '植えたスレッド ' || i, 'snippet ' || i FROM k;
    ${q} INSERT INTO message_labels (account_id, message_id, label_id) SELECT ${sql(A)}, 'm' || ${id}, x.l FROM k JOIN ${labels} ON i % x.m = x.r;
    ${q} INSERT INTO thread_labels (account_id, thread_id, label_id) SELECT ${sql(A)}, ${id}, x.l FROM k JOIN ${labels} ON i % x.m = x.r;`);
}

/** A thread's labels changed behind the page's back (its message's too). */
async function relabel(h, id, add, remove) {
  for (const l of add) {
    await h.store(`INSERT OR IGNORE INTO thread_labels VALUES (${sql(A)}, ${sql(id)}, ${sql(l)});
      INSERT OR IGNORE INTO message_labels VALUES (${sql(A)}, ${sql(`m${id}`)}, ${sql(l)})`);
  }
  for (const l of remove) {
    await h.store(`DELETE FROM thread_labels WHERE account_id = ${sql(A)} AND thread_id = ${sql(id)} AND label_id = ${sql(l)};
      DELETE FROM message_labels WHERE account_id = ${sql(A)} AND message_id = ${sql(`m${id}`)} AND label_id = ${sql(l)}`);
  }
}

/** The loaded rows as the page holds them (all of them, rendered or not). */
const loaded = (h) => h.page.evaluate(() => document.querySelector('ul.mb-rows')?.listed ?? []);

/**
 * No reload runs, the rows rendered cover the view (they follow a scroll)
 * and none of them is stale.
 */
async function settled(h) {
  await h.page.waitForFunction(() => {
    const list = document.querySelector('.mb-scroll');
    const { reloading, stale } = list.unsettled();
    if (reloading) return false;
    const rows = [...document.querySelectorAll('li.mb-row')];
    if (rows.length === 0) return document.querySelector('ul.mb-rows') === null;
    const view = list.getBoundingClientRect();
    const middle = Math.min(view.bottom, rows.at(-1).getBoundingClientRect().bottom) - 1;
    const gone = new Set(stale);
    return rows.some((li) => { const r = li.getBoundingClientRect(); return r.top <= middle && r.bottom >= middle; }) &&
      !rows.some((li) => gone.has(li.dataset.threadId));
  });
}

/** What a reload of every loaded row shows now. */
async function reload(h, n) {
  return (await h.invoke('threads_list', { account: A, labelId: 'INBOX', limit: Math.max(50, n) })).items;
}

/** The sidebar's unread counts are those of the labels as they are stored. */
async function sameCounts(h, label, name) {
  const labels = await h.invoke('labels_list', { account: A });
  const unread = (id) => labels.find((l) => l.id === id)?.messagesUnread ?? 0;
  const shown = await h.page.evaluate(() => Object.fromEntries([...document.querySelectorAll('.mb-label')]
    .map((b) => [b.querySelector('.mb-label-name').textContent, Number(b.querySelector('.mb-count')?.textContent ?? 0)])));
  assert.equal(shown['受信トレイ'], unread('INBOX'));
  assert.equal(shown[name], unread(label));
}

/** Every loaded row is what a reload of them all shows, and the rendered rows show them. */
async function sameAsReload(h, what) {
  await settled(h);
  const rows = await loaded(h);
  assert.deepEqual(rows, await reload(h, rows.length), what);
  if (rows.length === 0) await h.page.locator('.mb-empty', { hasText: '受信トレイは空です' }).waitFor();
  const rendered = await h.page.$$eval('li.mb-row', (els) => els.map((e) => [e.dataset.threadId, e.querySelector('.mb-subject').textContent]));
  const at = rows.findIndex((r) => r.id === rendered[0]?.[0]);
  assert.deepEqual(rendered, rows.slice(Math.max(at, 0), Math.max(at, 0) + rendered.length).map((r) => [r.id, r.subject || '(件名なし)']), what);
}

/** The rows in view are those of a reload, in their places; the others are read as the list is scrolled through. */
async function sameInViewThenEverywhere(h, what) {
  await settled(h);
  const rows = await loaded(h);
  const want = await reload(h, rows.length);
  const inView = await h.page.evaluate(() => {
    const view = document.querySelector('.mb-scroll').getBoundingClientRect();
    return [...document.querySelectorAll('li.mb-row')].filter((li) => {
      const r = li.getBoundingClientRect();
      return r.bottom > view.top && r.top < view.bottom;
    }).map((li) => li.dataset.threadId);
  });
  const byId = new Map(rows.map((r) => [r.id, r]));
  const at = want.findIndex((r) => r.id === inView[0]);
  assert.deepEqual(inView.map((id) => byId.get(id)), want.slice(at, at + inView.length), `${what}: in view`);
  // Scrolled through, a window at a time, then back where it was.
  const back = await h.page.locator('.mb-scroll').evaluate((el) => el.scrollTop);
  const step = await h.page.evaluate(() => 40 * (document.querySelector('li.mb-row')?.getBoundingClientRect().height ?? 72));
  for (let top = 0; ; top += step) {
    const end = await h.page.locator('.mb-scroll').evaluate((el, t) => { el.scrollTop = t; return t >= el.scrollHeight - el.clientHeight; }, top);
    await settled(h);
    if (end) break;
  }
  await h.page.locator('.mb-scroll').evaluate((el, t) => { el.scrollTop = t; }, back);
  await sameAsReload(h, `${what}: scrolled through`);
}

/** Scrolls to the end until `n` rows are loaded (each scroll pages 50 more), then back to the top. */
async function loadRows(h, n) {
  for (;;) {
    const count = (await loaded(h)).length;
    if (count >= n) {
      await h.page.locator('.mb-scroll').evaluate((el) => { el.scrollTop = 0; });
      return;
    }
    await h.page.locator('.mb-scroll').evaluate((el) => { el.scrollTop = el.scrollHeight; });
    await h.page.waitForFunction((c) => (document.querySelector('ul.mb-rows')?.listed?.length ?? 0) > c, count);
  }
}

/** The page's reads of threads_list since the log's entry `since`. */
const listReads = async (h, since) => (await h.log('threads_list')).filter((c) => c.seq > since).map((c) => c.args);
const lastSeq = async (h) => (await h.log()).at(-1)?.seq ?? 0;

/** A read of the named threads, or of at most a window of rows: never of every loaded row. */
function assertSmall(reads, loadedRows, what) {
  for (const r of reads) {
    if (r.threadIds) continue;
    assert.ok(r.limit <= 150 || r.limit <= loadedRows / 10, `${what}: ${JSON.stringify(r)} with ${loadedRows} loaded`);
  }
}

for (const size of [0, 50, 2100]) {
  test(`with ${size} rows loaded the list is what a full reload shows after every action, event and synchronisation`, async (t) => {
    let label;
    const h = await startPage(t, {
      before: async (h) => {
        await h.workers(false);
        label = await h.fakeLabel(A, 'プロジェクト');
        await h.signIn(A, 0);
        if (size > 0) await plant(h, size + 100, label);
      },
    });
    await h.waitFor('sync_now', 1, true);
    await barrier(h);
    await loadRows(h, size);
    await sameAsReload(h, 'booted');
    assert.equal((await loaded(h)).length, size === 0 ? 0 : size);
    await holdTime(h);  // the undo bars stay until the test moves on

    const ids = (await loaded(h)).map((r) => r.id);
    const deep = ids[Math.floor(ids.length * 0.8)];
    const steps = [
      ['"threads:changed" naming a new thread, a changed subject, a thread out of the inbox, one with new mail', async () => {
        await plant(h, 2, label, { from: 90_000, top: T0 + 3_600_000 });
        const named = [pid(90_000), pid(90_001)];
        if (size > 0) {
          await h.store(`UPDATE threads SET subject = '件名が変わった' WHERE id IN (${sql(ids[2])}, ${sql(deep)})`);
          await relabel(h, ids[4], [], ['INBOX']);
          await h.store(`UPDATE threads SET last_message_at = ${T0 + 7_200_000} WHERE id = ${sql(ids.at(-3))}`);
          named.push(ids[2], deep, ids[4], ids.at(-3));
        }
        await h.emit('threads:changed', { account: A, threadIds: named, invalidateAll: false, labelsChanged: false, source: 'periodic' });
        return { named };
      }, sameAsReload],
      ['"threads:changed" after a full re-synchronisation (invalidateAll)', async () => {
        await plant(h, 1, label, { from: 90_002, top: T0 + 10_800_000 });
        const now = await loaded(h);
        if (now.length >= 5) {
          await h.store(`UPDATE threads SET subject = '全体が変わった' WHERE id IN (${sql(now[1].id)}, ${sql(now[Math.floor(now.length * 0.7)].id)})`);
          await relabel(h, now[3].id, ['STARRED'], ['UNREAD']);
          await h.store(`UPDATE threads SET is_starred = 1, is_unread = 0 WHERE id = ${sql(now[3].id)}`);
          await relabel(h, now.at(-2).id, [], ['INBOX']);
        }
        await h.emit('threads:changed', { account: A, threadIds: [], invalidateAll: true, labelsChanged: true, source: 'periodic' });
        return {};
      }, sameInViewThenEverywhere],
      ['a synchronisation (the window regains focus) that brings new mail', async () => {
        const syncs = (await h.log('sync_now')).length;
        await h.fakeMessage(A, rfc822({ from: ['新着 太郎', 'new@example.jp'], to: [['', A]], subject: '同期で届いた', text: '本文',
          at: T0 + 14_400_000, messageId: `synced-${size}@example.org` }));
        await h.page.evaluate(() => window.dispatchEvent(new Event('focus')));
        await h.waitFor('sync_now', syncs + 1, true);
        await h.page.getByText('同期で届いた').first().waitFor();
        return {};
      }, sameInViewThenEverywhere],
      ['archive from a row\'s button', async () => {
        const [target] = (await loaded(h)).map((r) => r.id);
        await row(h, target).hover();
        await row(h, target).locator('.mb-row-actions button[aria-label="アーカイブ"]').click();
        await bar(h).getByText('1 件をアーカイブしました', { exact: true }).waitFor();
        await row(h, target).waitFor({ state: 'detached' });
        return { named: [target] };
      }, sameAsReload],
      ['two checked rows to the trash', async () => {
        const [, a, b] = (await loaded(h)).map((r) => r.id);
        await row(h, a).locator('.mb-row-avatar').click();
        await row(h, b).locator('.mb-row-avatar').click();
        await h.page.locator('.mb-selection').getByRole('button', { name: 'ゴミ箱に移動' }).click();
        await bar(h).getByText('2 件をゴミ箱に入れました', { exact: true }).waitFor();
        return { named: [a, b] };
      }, sameAsReload],
      ['undo of the trash', async () => {
        await bar(h).getByRole('button', { name: '元に戻す' }).click();
        await bar(h).waitFor({ state: 'detached' });
        return {};
      }, sameAsReload],
      ['read toggle from a row\'s button', async () => {
        const target = (await loaded(h)).find((r) => r.isUnread)?.id ?? (await loaded(h))[0].id;
        await row(h, target).hover();
        await row(h, target).locator('.mb-row-actions button[aria-label="既読切替"]').click();
        await bar(h).waitFor();
        return { named: [target] };
      }, sameAsReload],
      ['archive deep in the list', async () => {
        const rows = await loaded(h);
        const i = Math.floor(rows.length * 0.6);
        const target = rows[i].id;
        const height = await h.page.evaluate(() => document.querySelector('li.mb-row').getBoundingClientRect().height);
        await h.page.locator('.mb-scroll').evaluate((el, top) => { el.scrollTop = top; }, i * height - 100);
        await row(h, target).hover();
        await row(h, target).locator('.mb-row-actions button[aria-label="アーカイブ"]').click();
        await row(h, target).waitFor({ state: 'detached' });
        await h.page.locator('.mb-scroll').evaluate((el) => { el.scrollTop = 0; });
        return { named: [target] };
      }, sameAsReload],
    ];
    for (const [name, run, check] of steps) {
      if (size === 0 && (await loaded(h)).length < 3 && !name.includes('threads:changed') && !name.includes('synchronisation')) continue;
      await t.test(name, async () => {
        const since = await lastSeq(h);
        const before = (await loaded(h)).length;
        const { named } = await run();
        await barrier(h);
        await check(h, name);
        await sameCounts(h, label, 'プロジェクト');
        const reads = await listReads(h, since);
        assertSmall(reads, before, name);
        // A change that names its threads reads them by id, and no run of
        // the list bigger than the rows that left.
        if (named) {
          const byId = reads.filter((r) => r.threadIds).flatMap((r) => r.threadIds);
          assert.deepEqual([...new Set(byId)].sort(), [...named].sort(), name);
        }
        assert.deepEqual(h.errors, []);
      });
    }
    if (size > 0) assert.ok((await loaded(h)).length >= size, 'no step shortened the list');
  });
}
