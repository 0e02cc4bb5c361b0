// Mailbox actions on the real page over the real command layer: trash and
// star by what the targets carry, swipes and pull-to-refresh through real
// wheel events, a stale local search, the keys the handler must leave alone,
// rows rendered as text, and a failed action.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { barrier, count, holdTime, READ_AHEAD_QUERY, rowIds, settled, startPage, until } from './harness.mjs';

const A = 'alice@example.com';
const row = (h, id) => h.page.locator(`li.mb-row[data-thread-id="${id}"]`);
const bar = (h) => h.page.locator('.shell-bar');
const sorted = (ids) => [...ids].sort();
const ACTIONS = ['thread_modify', 'thread_trash', 'thread_untrash', 'thread_mark_read', 'thread_mark_spam'];
const actionCalls = async (h) => (await h.log()).filter((c) => ACTIONS.includes(c.cmd));

/** Thread ids of the fake's requests of one operation ("threads.trash", …), in arrival order. */
const atFake = async (h, operation) => (await h.control('/test/fake/log')).gmail
  .filter((r) => r.operation === operation).map((r) => r.path.match(/threads\/([^/]+)\//)?.[1]);

/**
 * Lets the outbox send what waits in its undo window and polls the fake
 * until `n` more requests of `operation` than `seen` arrived (a generous
 * limit as a safety net only); answers the new ones.
 */
async function sent(h, operation, n, seen = 0) {
  await h.clock({ advanceMs: 60_000, hold: false });
  return until(async () => (await atFake(h, operation)).slice(seen), (got) => got.length >= n);
}

/** The stored INBOX threads, newest first (the list's order). */
const storedIds = async (h) => (await h.invoke('threads_list', { account: A, labelId: 'INBOX', limit: 50 })).items.map((x) => x.id);

const sql = (s) => `'${String(s).replaceAll("'", "''")}'`;

/** Changes made behind the page's back, as Gmail has them too: `cmd` on `ids`, sent to the fake. */
async function applied(h, cmd, operation, ids, extra = {}) {
  if (ids.length === 0) return;
  const seen = (await atFake(h, operation)).length;
  await h.invoke(cmd, { account: A, threadIds: ids, ...extra });
  const got = await sent(h, operation, ids.length, seen);
  assert.deepEqual(sorted(got), sorted(ids), `${cmd} behind the page's back reached the fake`);
}

/**
 * Boot is over: the first synchronisation answered, the list shows rows, and
 * the reloads and paging that follow are answered too (a hold or a count a
 * test sets up next is not taken by them).
 */
async function ready(h) {
  await h.waitFor('sync_now', 1, true);
  await h.page.locator('li.mb-row').first().waitFor();
  await settled(h);
}

/**
 * The page, booted, over a signed-in account with `n` threads that
 * `prepare(h, ids)` changed before it loaded; with their ids, newest first.
 */
async function pageOver(t, n, prepare) {
  let ids;
  const h = await startPage(t, {
    before: async (h) => {
      await h.signIn(A, n);
      ids = await storedIds(h);
      await prepare?.(h, ids);
    },
  });
  await ready(h);
  return { h, ids };
}

const check = async (h, ids) => {
  for (const id of ids) await row(h, id).locator('.mb-row-avatar').click();
  await h.page.locator('.mb-selection .mb-title', { hasText: `${ids.length} 件選択` }).waitFor();
};

/** A local search whose rows show `id`, answered. */
async function searchShowing(h, text, id) {
  const n = await count(h, 'search_local');
  // Focused blank, the field first reads a search ahead: the two requests can
  // reach the back end in either order, so wait for both answered, or the
  // read-ahead could arrive after a later count of searches.
  const ahead = await h.page.locator('.mb-search').evaluate((el) => el !== document.activeElement && el.value.trim() === '');
  await h.page.locator('.mb-search').fill(text);
  await until(() => h.log('search_local'), (l) => {
    const mine = l.slice(n);
    return mine.some((c) => c.args.query === text) && (!ahead || mine.some((c) => c.args.query === READ_AHEAD_QUERY))
      && mine.every((c) => c.answer !== null);
  });
  await row(h, id).waitFor();
}

const pick = (ids, at) => at.map((i) => ids[i]);

test('"#" acts by what the checked threads carry: all in the trash untrash, a mixed selection trashes all', async (t) => {
  const cases = [
    { name: 'all in the trash', trashed: [0, 1], checked: [0, 1], cmd: 'thread_untrash', op: 'threads.untrash', title: 'ゴミ箱から復元', text: '2 件を復元しました' },
    { name: 'mixed', trashed: [0], checked: [0, 1], cmd: 'thread_trash', op: 'threads.trash', title: 'ゴミ箱に移動', text: '2 件をゴミ箱に入れました' },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const { h, ids } = await pageOver(t, 3, (h, ids) => applied(h, 'thread_trash', 'threads.trash', pick(ids, c.trashed)));
      await holdTime(h);  // the bar lasts until the test moves on
      // A local search shows trashed and other threads side by side.
      await searchShowing(h, 'Thread', ids[0]);
      const targets = pick(ids, c.checked);
      await check(h, targets);
      await h.page.locator('.mb-selection').getByRole('button', { name: c.title, exact: true }).waitFor();
      const seen = (await atFake(h, c.op)).length;
      await h.page.keyboard.press('#');
      await h.waitFor(c.cmd, 1, true);
      const calls = await actionCalls(h);
      assert.deepEqual(calls.map((x) => x.cmd), [c.cmd]);
      assert.deepEqual(sorted(calls[0].args.threadIds), sorted(targets));
      await bar(h).getByText(c.text, { exact: true }).waitFor();
      await h.page.locator('.mb-selection').waitFor({ state: 'detached' });
      assert.deepEqual(sorted(await sent(h, c.op, targets.length, seen)), sorted(targets));
      assert.deepEqual(h.errors, []);
    });
  }
});

test('"s" stars unless every target is starred, then removes "STARRED"', async (t) => {
  const cases = [
    { name: 'one, not starred', starred: [], checked: [0], add: ['STARRED'], remove: [], text: 'スターを付けました' },
    { name: 'two, one starred', starred: [0], checked: [0, 1], add: ['STARRED'], remove: [], text: '2 件にスターを付けました' },
    { name: 'two, all starred', starred: [0, 1], checked: [0, 1], add: [], remove: ['STARRED'], text: '2 件のスターを外しました' },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const { h, ids } = await pageOver(t, 3,
        (h, ids) => applied(h, 'thread_modify', 'threads.modify', pick(ids, c.starred), { add: ['STARRED'], remove: [] }));
      await holdTime(h);  // the bar lasts until the test moves on
      for (const i of c.starred) await row(h, ids[i]).locator('.mb-star.mb-starred').waitFor();
      const targets = pick(ids, c.checked);
      await check(h, targets);
      const seen = (await atFake(h, 'threads.modify')).length;
      await h.page.keyboard.press('s');
      await h.waitFor('thread_modify', 1, true);
      const calls = await actionCalls(h);
      assert.equal(calls.length, 1);
      assert.deepEqual(sorted(calls[0].args.threadIds), sorted(targets));
      assert.deepEqual([calls[0].args.add, calls[0].args.remove], [c.add, c.remove]);
      await bar(h).getByText(c.text, { exact: true }).waitFor();
      assert.deepEqual(sorted(await sent(h, 'threads.modify', targets.length, seen)), sorted(targets));
      const starredNow = c.remove.length === 0;
      for (const id of targets) await row(h, id).locator(starredNow ? '.mb-star.mb-starred' : '.mb-star:not(.mb-starred)').waitFor();
    });
  }
});

test('swipe by wheel: 29 % of the row does nothing, 30 % archives, 30 % with "swipe:left" trashes', async (t) => {
  const cases = [
    { name: '29 %', share: 0.29, swap: false, shows: 'archive', cmd: null },
    { name: '30 %', share: 0.3, swap: false, shows: 'archive', cmd: 'thread_modify', op: 'threads.modify' },
    { name: '30 %, swapped', share: 0.3, swap: true, shows: 'trash', cmd: 'thread_trash', op: 'threads.trash' },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const { h, ids: [first] } = await pageOver(t, 3, async (h) => {
        if (c.swap) await h.invoke('settings_set', { key: 'swipe:left', value: '1' });
      });
      const p = h.page;
      const target = row(h, first);
      const box = await target.boundingBox();
      // At least the share, or just under it: the width need not be whole pixels.
      const distance = c.share >= 0.3 ? Math.ceil(box.width * c.share) : Math.floor(box.width * c.share);
      await p.clock.pauseAt(new Date());
      await p.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      // A wheel to the left uncovers the row's left side: a positive offset.
      await p.mouse.wheel(-distance, 0);
      const under = target.locator(`.mb-swipe.mb-swipe-${c.shows}`);
      await under.waitFor();
      assert.equal(await target.locator('.mb-row-body').evaluate((el) => el.style.transform), `translateX(${distance}px)`);
      assert.equal(await under.evaluate((el) => getComputedStyle(el).backgroundColor),
        c.shows === 'archive' ? 'rgb(30, 142, 62)' : 'rgb(217, 48, 37)');
      await p.clock.runFor(149);
      await under.waitFor();
      await p.clock.runFor(1);
      await under.waitFor({ state: 'detached' });
      if (!c.cmd) {
        await barrier(h);
        assert.deepEqual(await actionCalls(h), []);
        await target.waitFor();
        return;
      }
      const seen = (await atFake(h, c.op)).length;
      await h.waitFor(c.cmd, 1, true);
      const calls = await actionCalls(h);
      assert.deepEqual(calls.map((x) => [x.cmd, x.args.threadIds]), [[c.cmd, [first]]]);
      if (c.cmd === 'thread_modify') assert.deepEqual([calls[0].args.add, calls[0].args.remove], [[], ['INBOX']]);
      await target.waitFor({ state: 'detached' });
      assert.deepEqual(await sent(h, c.op, 1, seen), [first]);
      assert.deepEqual(h.errors, []);
    });
  }
});

// A row's flags as it shows them: bold when unread, a filled star.
const flags = (h, id) => row(h, id).evaluate((li) => ({
  unread: li.classList.contains('mb-unread'), starred: li.querySelector('.mb-star.mb-starred') !== null,
}));

test('an applied action shows on its rows before the reload answers: rows leaving the shown label leave, others show the labels added and removed', async (t) => {
  const cases = [
    { name: 'archive in the inbox', search: false, leaves: true, bar: '1 件をアーカイブしました' },
    { name: 'archive from search results', search: true, leaves: false, bar: '1 件をアーカイブしました' },
    { name: 'star in the inbox', key: 's', search: false, leaves: false, bar: 'スターを付けました', after: (f) => ({ ...f, starred: true }) },
    { name: 'the read toggle of a row', button: '既読切替', search: false, leaves: false, after: (f) => ({ ...f, unread: !f.unread }) },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const { h, ids } = await pageOver(t, 4);
      await holdTime(h);  // the undo bar stays until the test moves on
      const target = ids[1];
      if (c.search) await searchShowing(h, 'Thread', target);
      // A key acts on the open thread (opening it marks it read).
      if (c.key) {
        await row(h, target).locator('.mb-subject').click();
        await h.waitFor('thread_get', 1, true);
      }
      const before = await rowIds(h);
      const shown = await flags(h, target);
      const reload = c.search ? 'search_local' : 'threads_list';
      const reloads = await count(h, reload);
      await h.hold(reload);
      if (c.key) {
        await h.page.keyboard.press(c.key);
      } else {
        await row(h, target).hover();
        await row(h, target).locator(`.mb-row-actions button[aria-label="${c.button ?? 'アーカイブ'}"]`).click();
      }
      await h.waitHeld(reload);
      if (c.bar) await bar(h).getByText(c.bar, { exact: true }).waitFor();
      else await bar(h).waitFor();
      if (c.leaves) await row(h, target).waitFor({ state: 'detached' });
      // The reload asked for the changed thread alone (the search again) and has not answered.
      const calls = (await h.log(reload)).slice(reloads);
      assert.equal(calls.length, 1);
      assert.equal(calls[0].answer, null);
      if (!c.search) assert.deepEqual(calls[0].args, { account: A, labelId: 'INBOX', threadIds: [target], limit: 1 });
      const rowsAfter = c.leaves ? before.filter((id) => id !== target) : before;
      const want = c.after ? c.after(shown) : shown;
      assert.deepEqual(await rowIds(h), rowsAfter);
      if (!c.leaves) assert.deepEqual(await flags(h, target), want);
      await h.release(reload);
      await h.waitFor(reload, reloads + 1, true);
      await settled(h);
      // The reload's answer agrees with what showed before it.
      assert.deepEqual(await rowIds(h), rowsAfter);
      if (!c.leaves) assert.deepEqual(await flags(h, target), want);
      assert.deepEqual(h.errors, []);
    });
  }
});

test('pull by wheel at the top: 63 does not refresh, 64 runs sync_now', async (t) => {
  const { h } = await pageOver(t, 3);
  const p = h.page;
  const list = p.locator('.mb-scroll');
  const text = p.locator('.mb-pull-text');
  const box = await list.boundingBox();
  // What a click or a look at the indicator's text finds there.
  const atText = () => text.evaluate((el) => {
    const r = el.getBoundingClientRect();
    return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)?.closest('li.mb-row, .mb-pull, .mb-list-top')?.className ?? '';
  });
  // At rest the indicator lies over the first row and lets its clicks through.
  assert.match(await atText(), /mb-row/);
  await p.clock.pauseAt(new Date());
  await p.mouse.move(box.x + box.width / 2, box.y + 40);
  const cases = [
    { distance: 63, pulling: '引き下げて更新', refresh: false },
    { distance: 64, pulling: '離して更新', refresh: true },
  ];
  for (const c of cases) {
    const syncs = await count(h, 'sync_now');
    const histories = (await h.control('/test/fake/log')).gmail.filter((r) => r.operation === 'history.list').length;
    await p.mouse.wheel(0, -c.distance);
    await text.filter({ hasText: c.pulling }).waitFor();
    // Pulled, it shows in the gap the list leaves, not under the header.
    const [textBox, top, moved] = await Promise.all(['.mb-pull-text', '.mb-list-top', '.mb-scroll']
      .map((s) => p.locator(s).evaluate((el) => el.getBoundingClientRect().toJSON())));
    assert.ok(textBox.top >= top.bottom && textBox.bottom <= moved.top, JSON.stringify({ textBox, top, moved }));
    assert.equal(await list.evaluate((el) => el.scrollTop), 0);
    await p.clock.runFor(150);
    if (c.refresh) {
      await h.waitFor('sync_now', syncs + 1, true);
      const [sync] = (await h.log('sync_now')).slice(syncs);
      assert.deepEqual(sync.args, { account: A });
      const after = (await h.control('/test/fake/log')).gmail.filter((r) => r.operation === 'history.list').length;
      assert.ok(after > histories, 'the refresh asked Gmail for its history');
      await text.filter({ hasText: '同期しています…' }).waitFor({ state: 'detached' });
    } else {
      await barrier(h);
      assert.equal(await count(h, 'sync_now'), syncs, `a pull of ${c.distance}`);
      assert.equal(await list.evaluate((el) => el.style.transform), 'translateY(0px)');
    }
  }
});

test('search "a" then "ab" with the answer for "a" held: only the rows for "ab" show', async (t) => {
  // The subject is changed in the store only: the workers stay stopped, or
  // the warm-up's fetch of the thread from the fake would put Gmail's back.
  const { h, ids } = await pageOver(t, 3, async (h, ids) => {
    await h.workers(false);
    await h.store(`UPDATE messages SET subject = 'Tabby の予定' WHERE thread_id = ${sql(ids[1])};
      UPDATE threads SET subject = 'Tabby の予定' WHERE id = ${sql(ids[1])};`);
  });
  await h.hold('search_local', { query: 'a' });
  await h.page.locator('.mb-search').pressSequentially('ab');
  await h.waitHeld('search_local', 1);
  await h.waitFor('search_local', 3, true);
  await h.page.waitForFunction((id) => {
    const rows = [...document.querySelectorAll('li.mb-row')];
    return rows.length === 1 && rows[0].dataset.threadId === id;
  }, ids[1]);
  await h.release('search_local');
  const searches = await until(() => h.log('search_local'), (l) => l.every((c) => c.answer !== null));
  // The field focused blank read a search ahead, which can reach the back end before or after "a".
  const typed = searches.filter((c) => c.args.query !== READ_AHEAD_QUERY);
  assert.equal(searches.length - typed.length, 1);
  assert.deepEqual(typed.map((c) => c.args.query), ['a', 'ab']);
  const [a, ab] = typed;
  // The late answer is dropped: every thread, or, when "ab" came while it
  // still ran, the store's text for a search a newer one stopped.
  if (a.answer.ok) assert.equal(a.answer.value.length, 3);
  else assert.equal(a.answer.error, 'sqlite: interrupted');
  assert.deepEqual(ab.answer.value.map((x) => x.id), [ids[1]]);
  await settled(h);
  assert.deepEqual(await rowIds(h), [ids[1]]);
  assert.equal(await h.page.locator('.mb-search').inputValue(), 'ab');
});

test('keys the handler leaves alone: during input composition, with Alt, in the search field', async (t) => {
  const { h } = await pageOver(t, 3);
  const p = h.page;
  const field = p.locator('.mb-search');
  const cdp = await h.context.newCDPSession(p);
  // Each key would act on the checked row (Escape unchecks, Ctrl+2 goes to
  // another label and so unchecks, "e" archives, "#" trashes, "j" selects)
  // were it not dropped. (Escape in a search field also clears it natively.)
  const cases = [
    { name: 'Ctrl+2 while an input method composes in the search field', inField: true,
      press: () => p.keyboard.press('Control+2'),
      before: () => cdp.send('Input.imeSetComposition', { text: 'て', selectionStart: 1, selectionEnd: 1 }),
      after: () => cdp.send('Input.insertText', { text: 'て' }) },
    { name: 'Escape with key code 229', press: () => cdp.send('Input.dispatchKeyEvent',
      { type: 'rawKeyDown', key: 'Escape', code: 'Escape', windowsVirtualKeyCode: 229 }) },
    { name: '"e" with key code 229', press: () => cdp.send('Input.dispatchKeyEvent',
      { type: 'rawKeyDown', key: 'e', code: 'KeyE', windowsVirtualKeyCode: 229 }) },
    { name: 'Alt+Escape', press: () => p.keyboard.press('Alt+Escape') },
    { name: 'Alt+e', press: () => p.keyboard.press('Alt+e') },
    { name: '"e" in the search field', inField: true, press: () => p.keyboard.press('e') },
    { name: '"#" in the search field', inField: true, press: () => p.keyboard.press('#') },
    { name: '"j" in the search field', inField: true, press: () => p.keyboard.press('j') },
  ];
  const inbox = p.locator('nav[aria-label="ラベル"] .mb-label').first();
  for (const c of cases) {
    await t.test(c.name, async () => {
      // Back to the inbox with nothing checked, whatever an earlier case left.
      await field.blur();
      if ((await field.inputValue()) !== '') {
        const lists = await count(h, 'threads_list');
        await field.fill('');
        await h.waitFor('threads_list', lists + 1, true);
      }
      if (await p.locator('.mb-selection').count()) await p.locator('.mb-selection').getByRole('button', { name: 'キャンセル' }).click();
      if (!(await inbox.getAttribute('class')).includes('mb-label-shown')) await inbox.click();
      await p.locator('li.mb-row').first().waitFor();
      const [id] = await rowIds(h);
      await check(h, [id]);
      if (c.inField) await field.focus();
      const actions = (await actionCalls(h)).length;
      await c.before?.();
      await c.press();
      await barrier(h);
      assert.deepEqual((await actionCalls(h)).slice(actions), []);
      assert.equal(await p.locator('.mb-selection .mb-title', { hasText: '1 件選択' }).count(), 1);
      assert.equal(await p.locator('.mb-row-body[aria-current="true"]').count(), 0);
      await c.after?.();
      // The same handler does act on a plain Escape: the selection goes.
      await p.keyboard.press('Escape');
      await p.locator('.mb-selection').waitFor({ state: 'detached' });
    });
  }
  assert.deepEqual(h.errors, []);
});

test('rows and label names render as text; an empty name and subject show "(宛先なし)" and "(件名なし)"', async (t) => {
  const markup = '<img src="x" onerror="window.__injected = 1"><b>太字</b>';
  const rows = [
    { subject: markup, snippet: '<script>window.__injected = 2</script>&amp;', from: { name: '<i>山田</i>', email: 'yamada@example.org' },
      shows: { sender: '<i>山田</i>', subject: markup, snippet: '<script>window.__injected = 2</script>&amp;' } },
    { subject: '', snippet: '', from: { name: '', email: '' }, shows: { sender: '(宛先なし)', subject: '(件名なし)', snippet: '' } },
    { subject: 'Re: 見積', snippet: 'はい', from: { name: ' ', email: 'bob@example.org' }, shows: { sender: 'bob@example.org', subject: 'Re: 見積', snippet: 'はい' } },
  ];
  // A user label with markup in its name, made at Gmail on one more thread.
  const label = '<b>仕事</b><img src="x" onerror="window.__injected = 3">';
  const { h, ids } = await pageOver(t, rows.length + 1, async (h, ids) => {
    await h.store(rows.map((r, i) => `UPDATE threads
      SET subject = ${sql(r.subject)}, snippet = ${sql(r.snippet)}, participants = ${sql(JSON.stringify([r.from]))}
      WHERE id = ${sql(ids[i])};`).join('\n'));
    // One message per generated thread: the message id is the thread's.
    await h.fakeLabel(A, label, [ids[rows.length]]);
  });
  const p = h.page;
  // The boot's synchronisation brings the label; the reload after it shows it.
  const chip = row(h, ids[rows.length]).locator('.mb-chip');
  await chip.waitFor();
  for (const [i, r] of rows.entries()) {
    const shown = row(h, ids[i]);
    const text = async (sel) => shown.locator(sel).evaluate((el) => el.textContent);
    assert.deepEqual({ sender: await text('.mb-sender'), subject: await text('.mb-subject'), snippet: await text('.mb-snippet') }, r.shows);
  }
  assert.equal(await chip.evaluate((el) => el.textContent), label);
  await p.locator('nav[aria-label="ラベル"] .mb-label-name', { hasText: '仕事' }).waitFor();
  assert.equal(await p.locator('nav[aria-label="ラベル"] .mb-label-name', { hasText: '仕事' }).evaluate((el) => el.textContent), label);
  assert.equal(await p.locator('.mb-rows b, .mb-rows i, .mb-rows img, .mb-rows script, nav b, nav img').count(), 0);
  assert.equal(await p.evaluate(() => window.__injected), undefined);
  assert.deepEqual(h.errors, []);
});

test('a failed action goes to the banner; rows and selection stay', async (t) => {
  const { h } = await pageOver(t, 3);
  const p = h.page;
  const ids = await rowIds(h);
  const targets = ids.slice(0, 2);
  await check(h, targets);
  const cases = [
    { name: 'archive from the selection header', cmd: 'thread_modify', error: 'ストアに書き込めません',
      run: () => p.locator('.mb-selection').getByRole('button', { name: 'アーカイブ', exact: true }).click() },
    { name: '"#"', cmd: 'thread_trash', error: 'キューがいっぱいです', run: () => p.keyboard.press('#') },
  ];
  for (const c of cases) {
    await h.fail(c.cmd, c.error);
    const n = await count(h, c.cmd);
    await c.run();
    await h.waitFor(c.cmd, n + 1, true);
    const [call] = (await h.log(c.cmd)).slice(n);
    assert.deepEqual(sorted(call.args.threadIds), sorted(targets));
    await p.locator('.shell-banner', { hasText: c.error }).waitFor();
    assert.equal(await p.locator('.shell-banner').evaluate((el) => el.textContent), c.error);
    assert.equal(await bar(h).count(), 0);
    assert.deepEqual(await rowIds(h), ids);
    await p.locator('.mb-selection .mb-title', { hasText: '2 件選択' }).waitFor();
    for (const id of targets) assert.equal(await row(h, id).locator('.mb-row-avatar').getAttribute('aria-pressed'), 'true');
  }
});
