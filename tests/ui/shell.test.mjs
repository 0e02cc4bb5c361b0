// The page's frame in Chromium over the real command layer: the document,
// boot, the events and their payload checks, the synchronisation triggers,
// the status bar, the exit flush, late answers and the layout.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { barrier, booted, count, holdTime, settled, startPage } from './harness.mjs';

const A = 'alice@example.com';
const B = 'bob@example.com';
const MAC = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)';

const signedIn = (...emails) => async (h) => { for (const e of emails) await h.signIn(e, 3); };

const banner = (h) => h.page.locator('.shell-banner');
const bar = (h) => h.page.locator('.shell-bar');

test('boot without an account: the document, the sign-in view only, no labels_list', async (t) => {
  const h = await startPage(t);
  const p = h.page;
  await p.getByRole('button', { name: 'Google でログイン' }).waitFor();
  await h.waitFor('auth_list_accounts', 1, true);
  assert.deepEqual(await p.evaluate(() => [document.documentElement.lang, document.documentElement.getAttribute('autocapitalize'),
    document.title, document.querySelector('link[rel=icon]').getAttribute('href'), document.getElementById('app') !== null,
    document.querySelectorAll('script:not([src])').length]), ['ja', 'none', 'Quillory', '/favicon.svg', true, 0]);
  // No Mac in the user agent: the Linux sentence and no drag bar.
  await p.getByText('受信トレイをこのコンピューターに同期します。', { exact: false }).waitFor();
  assert.equal(await p.getByText('この Mac', { exact: false }).count(), 0);
  assert.equal(await p.locator('.shell-titlebar').count(), 0);
  assert.equal(await p.locator('nav[aria-label="ラベル"]').count(), 0);
  const names = await h.names();
  assert.ok(!names.includes('labels_list'), names.join(' '));
  for (const never of ['ping', 'logs_path', 'notify_take', 'settings_all']) assert.ok(!names.includes(never), never);
  // The boot's reads, as sent.
  // The settings in order; the replaced store's notice once, beside them.
  const keys = (await h.log('settings_get')).map((c) => c.args.key);
  assert.deepEqual(keys.filter((k) => k !== 'store:replaced-notice'),
    ['swipe:left', 'notify:enabled', 'images:auto', 'theme', 'sync:interval']);
  assert.equal(keys.filter((k) => k === 'store:replaced-notice').length, 1);
  assert.deepEqual(h.errors, []);
});

test('a Mac user agent: the Mac sentence and a drag bar that sends the two window commands', async (t) => {
  const h = await startPage(t, { userAgent: MAC });
  const p = h.page;
  await p.getByText('受信トレイをこの Mac に同期します。', { exact: false }).waitFor();
  const titlebar = p.locator('.shell-titlebar');
  assert.equal((await titlebar.boundingBox()).height, 44);
  await titlebar.click();
  await h.waitFor('plugin:window|start_dragging', 1, true);
  await titlebar.dblclick();
  await h.waitFor('plugin:window|toggle_maximize', 1, true);
  const calls = await h.calls();
  assert.ok(calls.dragging >= 1);
  assert.equal(calls.maximize, 1);
  assert.deepEqual((await h.log('plugin:window|toggle_maximize'))[0].args, { label: 'main' });
});

test('boot with accounts none of which is active: the first account, INBOX, then one sync_now', async (t) => {
  const h = await startPage(t, {
    before: async (h) => {
      await signedIn(A, B)(h);
      await h.store('UPDATE accounts SET is_active = 0');
    },
  });
  await booted(h);
  const log = await h.log();
  const first = (await h.invoke('auth_list_accounts'))[0].email;
  const at = (cmd, pred = () => true) => log.findIndex((c) => c.cmd === cmd && pred(c.args));
  const labels = at('labels_list');
  const list = at('threads_list', (a) => a.labelId === 'INBOX');
  const sync = at('sync_now');
  assert.ok(labels > at('auth_list_accounts') && list > labels && sync > list, log.map((c) => c.cmd).join(' '));
  assert.deepEqual(log[labels].args, { account: first });
  assert.deepEqual(log[list].args, { account: first, labelId: 'INBOX', limit: 50 });
  assert.deepEqual(log[sync].args, { account: first });
  assert.equal(log.filter((c) => c.cmd === 'sync_now').length, 1);
  await h.page.locator('.mb-email', { hasText: first }).waitFor();
});

test('ten "threads:changed" at once reload at most twice; another account and mistyped payloads are ignored', async (t) => {
  const h = await startPage(t, { before: signedIn(A) });
  await booted(h);
  // The boot's reload after its synchronisation answered: the hold is the events'.
  await settled(h);
  // Every reload of the list starts with labels_list (paging at the end does not).
  const before = await count(h, 'labels_list');
  // The first reload is held, so the other nine arrive while it runs.
  await h.hold('labels_list');
  for (let i = 0; i < 10; i++) await h.emit('threads:changed', { account: A, threadIds: [`t${i}`] });
  await barrier(h);
  await h.waitHeld('labels_list');
  await h.release('labels_list');
  await h.waitFor('labels_list', before + 2, true);
  await settled(h);
  assert.equal(await count(h, 'labels_list'), before + 2);

  for (const payload of [{ account: B }, { account: '' }, { account: 5 }, {}, 'alice@example.com', null]) {
    await h.emit('threads:changed', payload);
  }
  await settled(h);
  assert.equal(await count(h, 'labels_list'), before + 2);
});

test('failure bar: op-failed shows it, op-completed removes only its own, mistyped payloads are ignored', async (t) => {
  const h = await startPage(t, { before: signedIn(A) });
  await booted(h);
  await h.emit('op-failed', { account: B, opId: 7, error: 'よその失敗', form: 'sentence' });
  await barrier(h);
  assert.equal(await bar(h).count(), 0);
  await h.emit('op-failed', { account: A, opId: 12, error: 'Gmail が拒否しました <b>x</b>', form: 'sentence' });
  await bar(h).getByText('Gmail が拒否しました <b>x</b>', { exact: true }).waitFor();
  await bar(h).getByRole('button', { name: '再試行' }).waitFor();
  await bar(h).getByRole('button', { name: '破棄' }).waitFor();
  assert.equal(await bar(h).locator('b').count(), 0);  // text only, never markup
  for (const payload of [{ account: A, opId: '12' }, { account: 5, opId: 12 }, { account: A, opId: 13 },
    { account: B, opId: 12 }, { account: A, opId: 12.5 }, { account: A, opId: 2 ** 53 + 2 }]) {
    await h.emit('op-completed', payload);
  }
  await barrier(h);
  assert.equal(await bar(h).count(), 1);
  await h.emit('op-completed', { account: A, opId: 12 });
  await bar(h).waitFor({ state: 'detached' });

  // A send cut off on the way: its bar has no word of scrolling a list.
  await h.emit('op-failed', {
    account: A, opId: 14, error: 'not dispatched: Gmail への接続が切れました。一覧の末尾までスクロールすると再試行します。',
    kind: 'offline', form: 'sentence_with_list_hint',
  });
  await bar(h).getByText('not dispatched: Gmail への接続が切れました。', { exact: true }).waitFor();
});

test('failure bar: once the shown failure is settled the next one the back end holds shows, until none is left', async (t) => {
  const h = await startPage(t, { before: signedIn(A) });
  await booted(h);
  await h.emit('op-failed', { account: A, opId: 9, error: '新しい失敗', form: 'sentence' });
  await bar(h).getByText('新しい失敗', { exact: true }).waitFor();
  // Discarded: the back end still holds an older failure, which shows next.
  await h.answer('op_discard', { restoredAccount: null, restoredDraft: null });
  await h.answer('op_failure_get', { account: A, opId: 5, error: '古い失敗', kind: 'unexpected', form: 'sentence' });
  await bar(h).getByRole('button', { name: '破棄' }).click();
  await bar(h).getByText('古い失敗', { exact: true }).waitFor();
  // Retried: nothing else is left, the bar goes.
  await h.answer('op_retry', null);
  await bar(h).getByRole('button', { name: '再試行' }).click();
  await bar(h).waitFor({ state: 'detached' });
  assert.deepEqual((await h.log('op_discard')).map((c) => c.args), [{ opId: 9 }]);
  assert.deepEqual((await h.log('op_retry')).map((c) => c.args), [{ opId: 5 }]);
});

test('undo bar: shown while undoUntil lies ahead; an undoUntil already past shows none and removes the shown one', async (t) => {
  const h = await startPage(t, { before: signedIn(A) });
  await booted(h);
  await holdTime(h);  // the first bar lasts until the second takes it away
  const p = h.page;
  const archive = async (subject) => {
    await p.locator('.mb-row', { hasText: subject }).getByRole('button', { name: '選択', exact: true }).click();
    await p.locator('.mb-selection').getByRole('button', { name: 'アーカイブ' }).click();
  };
  await archive('Thread 2');
  await bar(h).getByText('1 件をアーカイブしました', { exact: true }).waitFor();
  await bar(h).getByRole('button', { name: '元に戻す' }).waitFor();
  // The back end's wall clock ten minutes behind the page: its undoUntil is past.
  await h.clock({ wallOffsetMs: -600_000 });
  await archive('Thread 1');
  await h.waitFor('thread_modify', 2, true);
  const second = (await h.log('thread_modify'))[1];
  assert.ok(second.answer.ok && second.answer.value.undoUntil < Date.now(), JSON.stringify(second.answer));
  await bar(h).waitFor({ state: 'detached' });
  await barrier(h);
  assert.equal(await bar(h).count(), 0);
});

test('"draft-flush" with nothing pending: false never exits, true calls app_finish_exit once', async (t) => {
  const h = await startPage(t, { before: signedIn(A) });
  await booted(h);
  await h.emit('draft-flush', false);
  await barrier(h);
  assert.equal(await count(h, 'app_finish_exit'), 0);
  await h.emit('draft-flush', true);
  await h.waitFor('app_finish_exit', 1, true);
  await barrier(h);
  assert.equal(await count(h, 'app_finish_exit'), 1);
  assert.deepEqual((await h.calls()).exits, [0]);
  assert.equal(await count(h, 'draft_save'), 0);
});

test('the "online" event wakes the queue before the next sync_now', async (t) => {
  const h = await startPage(t, { before: signedIn(A) });
  await booted(h);
  const syncs = await count(h, 'sync_now');
  await h.page.evaluate(() => window.dispatchEvent(new Event('online')));
  await h.waitFor('sync_now', syncs + 1, true);
  const log = await h.log();
  const wake = log.findIndex((c) => c.cmd === 'network_wake');
  assert.ok(wake >= 0, 'network_wake was called');
  const next = log.findIndex((c, i) => i > wake && c.cmd === 'sync_now');
  assert.ok(next > wake);
  assert.equal(log.filter((c, i) => c.cmd === 'sync_now' && i < wake).length, syncs);
  assert.deepEqual(log[wake].args, {});
});

test('a held list answer is dropped silently once another label was opened', async (t) => {
  const h = await startPage(t, { before: signedIn(A) });
  await booted(h);
  const p = h.page;
  const sidebar = p.locator('nav[aria-label="ラベル"]');
  await sidebar.getByRole('button', { name: '送信済み' }).click();
  await p.locator('.mb-title', { hasText: '送信済み' }).waitFor();
  // The title shows as the label opens: its loading (and the boot's reload
  // of the inbox) answered first, so the hold takes the click's list.
  await settled(h);
  await h.hold('threads_list', { labelId: 'INBOX' });
  await sidebar.getByRole('button', { name: '受信トレイ' }).click();
  await h.waitHeld('threads_list');
  const lists = await count(h, 'threads_list');
  await sidebar.getByRole('button', { name: '送信済み' }).click();
  await h.waitFor('threads_list', lists + 1, true);
  assert.equal((await h.log('threads_list'))[lists].args.labelId, 'SENT');
  await h.release('threads_list');
  // A released answer is delivered once its command has run, and handled after.
  await settled(h);
  assert.ok((await h.log('threads_list')).every((c) => c.answer !== null));
  await p.locator('.mb-title', { hasText: '送信済み' }).waitFor();
  assert.equal(await p.getByText('Thread 0', { exact: true }).count(), 0);
  assert.equal(await banner(h).count(), 0);
});

test('layout: 900 px wide gives three columns, 899 px two; narrow with a thread open shows only the reader', async (t) => {
  const h = await startPage(t, { before: signedIn(A), width: 900 });
  await booted(h);
  const p = h.page;
  const root = p.locator('.mb-root');
  assert.equal(await root.getAttribute('data-layout'), 'wide');
  assert.equal(Math.round((await p.locator('.mb-sidebar').boundingBox()).width), 220);
  const list = (await p.locator('.mb-list').boundingBox()).width;
  assert.ok(list >= 320 && list <= 400, `list ${list}`);
  await p.setViewportSize({ width: 899, height: 800 });
  await root.and(p.locator('[data-layout="narrow"]')).waitFor();
  assert.equal(Math.round((await p.locator('.mb-sidebar').boundingBox()).width), 200);
  assert.equal(await p.locator('.rd-root').count(), 0);
  await p.locator('.mb-row', { hasText: 'Thread 1' }).locator('.mb-row-body').click();
  await p.locator('.rd-root').waitFor();
  assert.equal(await p.locator('.mb-list').count(), 0);
  await p.setViewportSize({ width: 900, height: 800 });
  await root.and(p.locator('[data-layout="wide"]')).waitFor();
  assert.equal(await p.locator('.mb-list').count(), 1);
  assert.equal(await p.locator('.rd-root').count(), 1);
});
