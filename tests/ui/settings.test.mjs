// The settings dialog in Chromium over the real command layer: saves that
// fail, the stored theme, automatic remote images, storage measurements and
// their late or invalid answers, clean-up, and the full re-synchronisation.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { booted, count, settled, startPage } from './harness.mjs';

const A = 'alice@example.com';
const signedIn = (threads = 3) => async (h) => { await h.signIn(A, threads); };
const banner = (h) => h.page.locator('.shell-banner');
const dialog = (h) => h.page.getByRole('dialog', { name: '設定' });
const rootClasses = (h) => h.page.evaluate(() => [...document.documentElement.classList].filter((c) => c.startsWith('theme-')));

/** Opens the dialog and waits for the measurement it starts to answer. */
async function openSettings(h) {
  const measured = await count(h, 'cache_stats');
  await h.emit('menu-command', 'settings');
  await dialog(h).waitFor();
  await h.waitFor('cache_stats', measured + 1, true);
  return dialog(h);
}

async function closeSettings(h) {
  await dialog(h).getByRole('button', { name: '閉じる' }).click();
  await dialog(h).waitFor({ state: 'detached' });
}

const size = (h) => dialog(h).locator('.st-size');

test('theme "ダーク" with a failing settings_set: the old class stays, the failure shows in the dialog', async (t) => {
  const h = await startPage(t, { before: async (h) => { await signedIn()(h); await h.invoke('settings_set', { key: 'theme', value: 'light' }); } });
  await booted(h);
  assert.deepEqual(await rootClasses(h), ['theme-light']);
  const d = await openSettings(h);
  const theme = d.locator('label', { hasText: 'テーマ' }).locator('select');
  await h.fail('settings_set', 'disk full', { match: { key: 'theme' } });
  await theme.selectOption({ label: 'ダーク' });
  await d.getByRole('alert').filter({ hasText: '設定を保存できませんでした。再試行してください。disk full' }).waitFor();
  assert.deepEqual(await rootClasses(h), ['theme-light']);
  assert.equal(await theme.inputValue(), 'light');
  assert.deepEqual((await h.log('settings_set')).map((c) => c.args), [{ key: 'theme', value: 'dark' }]);
  // Trying again succeeds: the class changes at once, the failure text goes.
  await theme.selectOption({ label: 'ダーク' });
  await h.waitFor('settings_set', 2, true);
  await h.page.waitForFunction(() => document.documentElement.classList.contains('theme-dark'));
  assert.deepEqual(await rootClasses(h), ['theme-dark']);
  assert.equal(await d.getByRole('alert').count(), 0);
  assert.equal(await theme.inputValue(), 'dark');
  assert.equal(await h.invoke('settings_get', { key: 'theme' }), 'dark');
});

test('the stored theme at boot: "light", "dark" and any other value', async (t) => {
  for (const [stored, classes] of [['light', ['theme-light']], ['dark', ['theme-dark']], ['blue', []]]) {
    await t.test(stored, async (t) => {
      const h = await startPage(t, { before: async (h) => { await signedIn()(h); await h.invoke('settings_set', { key: 'theme', value: stored }); } });
      await booted(h);
      assert.deepEqual(await rootClasses(h), classes);
      const d = await openSettings(h);
      assert.equal(await d.locator('label', { hasText: 'テーマ' }).locator('select').inputValue(), classes.length ? stored : 'auto');
    });
  }
});

/** One thread whose body shows a remote image, with automatic images off. */
const remoteImage = async (h) => {
  await h.signIn(A, 1);
  await h.store(`UPDATE messages SET body_html = '<p>本文</p><img src="https://images.example/p.png">',
    fetched_full = 1, reply_to_json = '[]'`);
  await h.invoke('settings_set', { key: 'images:auto', value: '0' });
};

test('"外部画像を自動表示": on, then off empties the allowed images and refreshes the thread; a failure goes to the banner', async (t) => {
  const h = await startPage(t, { before: remoteImage });
  await booted(h);
  await h.page.getByText('Thread 0', { exact: true }).first().click();
  const images = h.page.locator('.rd-images');
  await images.getByRole('button', { name: 'このメールの画像を表示' }).click();
  await images.waitFor({ state: 'detached' });
  const d = await openSettings(h);
  const box = d.getByRole('checkbox', { name: '外部画像を自動表示' });
  assert.equal(await box.isChecked(), false);

  let loads = await count(h, 'thread_get');
  await box.click();
  await h.waitFor('thread_get', loads + 1, true);
  assert.equal(await box.isChecked(), true);
  loads = await count(h, 'thread_get');
  await box.click();
  await h.waitFor('thread_get', loads + 1, true);
  assert.equal(await box.isChecked(), false);
  // The image this message was allowed is blocked again.
  await images.getByRole('button', { name: 'このメールの画像を表示' }).waitFor();
  assert.deepEqual((await h.log('settings_set')).map((c) => c.args),
    [{ key: 'images:auto', value: '1' }, { key: 'images:auto', value: '0' }]);
  assert.equal(await h.invoke('settings_get', { key: 'images:auto' }), '0');

  loads = await count(h, 'thread_get');
  await h.fail('settings_set', 'disk full', { match: { key: 'images:auto' } });
  await box.click();
  await banner(h).filter({ hasText: '予期しないエラーが発生しました。詳細: disk full' }).waitFor();
  assert.equal(await box.isChecked(), false);
  assert.equal(await box.isEnabled(), true);
  assert.equal(await d.getByRole('alert').count(), 0);
  assert.equal(await count(h, 'thread_get'), loads);
  assert.equal(await h.invoke('settings_get', { key: 'images:auto' }), '0');
});

test('cache_stats answering -1, a text or null: "保存容量を取得できませんでした。" and "容量を再取得"', async (t) => {
  const h = await startPage(t, { before: signedIn() });
  await booted(h);
  const failed = () => dialog(h).getByText('保存容量を取得できませんでした。');
  await h.answer('cache_stats', -1);
  const d = await openSettings(h);
  await failed().waitFor();
  assert.equal(await size(h).textContent(), '未取得');
  // Each invalid answer follows a valid one: the failure is its own, the last size stays.
  for (const [valid, shown, invalid] of [[1_500, '1.5 KB', '1024'], [999, '999 B', null]]) {
    for (const value of [valid, invalid]) {
      await h.answer('cache_stats', value);
      const measured = await count(h, 'cache_stats');
      // After a failure "容量を再取得" measures again; otherwise the clean-up does.
      const again = (await failed().count()) ? '容量を再取得' : '保存領域を整理';
      await d.getByRole('button', { name: again }).click();
      await h.waitFor('cache_stats', measured + 1, true);
      if (value === valid) await failed().waitFor({ state: 'detached' });
      else await failed().waitFor();
      await size(h).filter({ hasText: shown }).waitFor();
    }
  }
});

test('two measurements, the older answering last: the newer one is shown', async (t) => {
  const h = await startPage(t, { before: signedIn() });
  await booted(h);
  await h.hold('cache_stats');
  await h.answer('cache_stats', 2_000_000_000);
  await h.emit('menu-command', 'settings');
  await h.waitHeld('cache_stats');
  assert.equal(await size(h).textContent(), '計測中…');
  // The clean-up measures again while the first measurement is still out.
  await dialog(h).getByRole('button', { name: '保存領域を整理' }).click();
  await size(h).filter({ hasText: '2 GB' }).waitFor();
  await h.release('cache_stats', 'stale measurement');
  await h.waitFor('cache_stats', 2, true);
  // Answered at the harness is not yet handled by the page.
  await settled(h);
  assert.equal(await size(h).textContent(), '2 GB');
  assert.equal(await dialog(h).getByText('stale measurement').count(), 0);
  assert.equal(await dialog(h).getByRole('button', { name: '容量を再取得' }).count(), 0);
});

test('"保存領域を整理": success and failure, each measured again', async (t) => {
  const h = await startPage(t, { before: signedIn() });
  await booted(h);
  const d = await openSettings(h);
  const vacuum = d.getByRole('button', { name: '保存領域を整理' });

  let measured = await count(h, 'cache_stats');
  await h.answer('cache_stats', 999);
  await vacuum.click();
  await d.getByRole('status').filter({ hasText: '保存領域を整理しました。' }).waitFor();
  await h.waitFor('cache_stats', measured + 1, true);
  await size(h).filter({ hasText: '999 B' }).waitFor();
  assert.equal(await d.getByRole('alert').count(), 0);

  measured = await count(h, 'cache_stats');
  await h.fail('cache_vacuum', 'sqlite: database is locked', { kind: 'store' });
  await h.answer('cache_stats', 1_234_567);
  await vacuum.click();
  await d.getByRole('alert').filter({ hasText: 'メールの保存データを読み書きできませんでした。詳細: sqlite: database is locked' }).waitFor();
  await h.waitFor('cache_stats', measured + 1, true);
  await size(h).filter({ hasText: '1.2 MB' }).waitFor();
  assert.equal(await d.getByRole('status').count(), 0);
  assert.equal(await count(h, 'cache_vacuum'), 2);
});

test('"フル再同期": the list reloads when the label is unchanged, not once another label was opened', async (t) => {
  const h = await startPage(t, { before: signedIn() });
  await booted(h);
  const d = await openSettings(h);

  await h.hold('resync_full');
  await d.getByRole('button', { name: 'フル再同期' }).click();
  await h.waitHeld('resync_full');
  assert.deepEqual((await h.log('resync_full'))[0].args, { account: A });
  await settled(h);
  let lists = await count(h, 'labels_list');
  let threadLists = await count(h, 'threads_list');
  await h.release('resync_full');
  await h.waitFor('labels_list', lists + 1, true);
  await h.waitFor('threads_list', threadLists + 1, true);
  assert.equal((await h.log('threads_list')).at(-1).args.labelId, 'INBOX');

  await h.hold('resync_full');
  await d.getByRole('button', { name: 'フル再同期' }).click();
  await h.waitHeld('resync_full', 2);
  await closeSettings(h);
  await h.page.locator('nav[aria-label="ラベル"]').getByRole('button', { name: '送信済み' }).click();
  await h.page.locator('.mb-title', { hasText: '送信済み' }).waitFor();
  // The title shows as the label opens; its loading and first paging are
  // still in flight then.
  await settled(h);
  lists = await count(h, 'labels_list');
  threadLists = await count(h, 'threads_list');
  await h.release('resync_full');
  await h.waitFor('resync_full', 2, true);
  await settled(h);
  assert.equal(await count(h, 'labels_list'), lists);
  assert.equal(await count(h, 'threads_list'), threadLists);
  await h.page.locator('.mb-title', { hasText: '送信済み' }).waitFor();
  assert.equal(await banner(h).count(), 0);
});
