// Accounts in Chromium over the real command layer and the fake Google
// service: sign-in through the scripted browser, adding, switching and
// removing accounts, and the failures each may meet.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { barrier, booted, count, startPage, until } from './harness.mjs';

const A = 'alice@example.com';
const B = 'bob@example.com';
const C = 'carol@example.com';
const FIRST_SYNC_FAILED = 'アカウントは追加しましたが同期に失敗しました: ';

const mailbox = (h, account, threads) => h.control('/test/fake/mailbox', { account, threads });
const signedIn = (...emails) => async (h) => { for (const e of emails) await h.signIn(e, 3); };
const current = (h) => h.page.locator('.mb-email');
const banner = (h) => h.page.locator('.shell-banner');

async function menu(h) {
  await h.page.getByRole('button', { name: 'アカウント', exact: true }).click();
  return h.page.getByRole('menu');
}

test('end to end: sign in, see the seeded inbox, add, switch and remove accounts', async (t) => {
  const h = await startPage(t, {
    before: async (h) => {
      await mailbox(h, A, 3);
      await mailbox(h, B, 2);
      await h.browserMode('consent', A);
    },
  });
  const p = h.page;
  // Sign-in, with its answer held so the waiting state can be seen.
  await h.hold('auth_start');
  await p.getByRole('button', { name: 'Google でログイン' }).click();
  const waiting = p.getByRole('button', { name: 'ブラウザでの認証・同期を待っています…' });
  await waiting.waitFor();
  assert.ok(await waiting.isDisabled());
  await p.getByText('認証待ちは最大5分です。ブラウザのタブを閉じた場合は、時間切れ後にやり直せます。', { exact: true }).waitFor();
  await h.waitFor('auth_start', 1, true);
  await h.release('auth_start');
  await current(h).getByText(A, { exact: true }).waitFor();
  for (const s of ['Thread 0', 'Thread 1', 'Thread 2']) await p.getByText(s, { exact: true }).waitFor();
  let log = await h.log();
  const after = (i, cmd) => log.findIndex((c, j) => j > i && c.cmd === cmd);
  const start = log.findIndex((c) => c.cmd === 'auth_start');
  assert.deepEqual(log[start].args, {});
  assert.deepEqual(log[after(start, 'auth_set_active')].args, { email: A });
  assert.ok(after(start, 'auth_list_accounts') > 0);
  assert.deepEqual(log[after(start, 'draft_list')].args, { account: A });
  assert.deepEqual(log[after(start, 'threads_list')].args, { account: A, labelId: 'INBOX', limit: 50 });
  // The fake's authorisation page was opened by the back end, not the page.
  assert.ok((await h.calls()).openedUrls.some((u) => u.startsWith(`${h.google}/o/oauth2/v2/auth?`)));

  // Add B.
  await h.browserMode('consent', B);
  await (await menu(h)).getByRole('menuitem', { name: 'ブラウザでアカウントを追加' }).click();
  await current(h).getByText(B, { exact: true }).waitFor();
  await p.locator('.mb-row').nth(1).waitFor();  // B's two threads, not A's three
  await p.locator('.mb-row').nth(2).waitFor({ state: 'detached' });

  // Switch back to A: auth_set_active, then its inbox, then a synchronisation.
  const mark = (await h.log()).length;
  const syncs = (await h.log('sync_now')).length;
  await (await menu(h)).getByRole('menuitem', { name: A }).click();
  await current(h).getByText(A, { exact: true }).waitFor();
  await p.getByText('Thread 2', { exact: true }).waitFor();
  await h.waitFor('sync_now', syncs + 1);
  log = (await h.log()).slice(mark);
  // B's paging may still answer meanwhile; A's inbox loads after the switch.
  const active = log.findIndex((c) => c.cmd === 'auth_set_active');
  assert.deepEqual(log[active].args, { email: A });
  const inbox = log.findIndex((c) => c.cmd === 'threads_list' && c.args.account === A);
  assert.ok(inbox > active, log.map((c) => c.cmd).join(' '));
  assert.deepEqual(log.filter((c) => c.cmd === 'sync_now').map((c) => c.args), [{ account: A }]);

  // Remove A (current): B, flagged active by nobody now, is the first left.
  await (await menu(h)).getByRole('menuitem', { name: 'このアカウントを削除' }).click();
  await current(h).getByText(B, { exact: true }).waitFor();
  assert.deepEqual((await h.log('auth_remove_account')).map((c) => c.args), [{ email: A }]);
  assert.deepEqual((await h.invoke('auth_list_accounts')).map((a) => a.email), [B]);
  assert.deepEqual(h.errors, []);
});

test('sign-in whose first synchronisation fails (Gmail answers 500): the account is current, the banner says why', async (t) => {
  const h = await startPage(t, {
    before: async (h) => {
      await mailbox(h, A, 2);
      await h.browserMode('consent', A);
      await h.gmailFault({ kind: 'serverError', status: 500, times: -1 });
    },
  });
  // The first paging would fail too and take the banner: it waits.
  await h.hold('threads_fetch_more');
  await h.page.getByRole('button', { name: 'Google でログイン' }).click();
  // The client's retry back-offs should take no real time, but only once the
  // code is exchanged: skipped sleeps move the back end's clock on, and the
  // sign-in's loopback server would then drop the callback as too late.
  for (;;) {
    const { oauth } = await h.control('/test/fake/log');
    if (oauth.some((r) => r.method === 'POST')) break;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  await h.clock({ skipSleeps: true });
  await current(h).getByText(A, { exact: true }).waitFor();
  await banner(h).waitFor();
  const text = await banner(h).textContent();
  assert.ok(text.startsWith(FIRST_SYNC_FAILED), text);
  const answer = (await h.log('auth_start'))[0].answer;
  assert.equal(answer.ok, true);
  assert.equal(answer.value.warning, text);
  // Its kind beside it; a Gmail that cannot answer now offers no sign-in.
  assert.equal(answer.value.warningKind, 'gmail_unavailable');
  assert.equal(await h.page.locator('.shell-signin-again').count(), 0);
});

test('sign-in denied on the consent page: the failure under the button, busy cleared', async (t) => {
  const h = await startPage(t, { before: async (h) => h.browserMode('deny', A) });
  const p = h.page;
  await p.getByRole('button', { name: 'Google でログイン' }).click();
  const error = p.locator('.ac-error');
  await error.waitFor();
  const answer = (await h.log('auth_start'))[0].answer;
  assert.equal(answer.ok, false);
  assert.equal(await error.textContent(), answer.error);
  const button = p.getByRole('button', { name: 'Google でログイン' });
  await button.waitFor();
  assert.ok(await button.isEnabled());
  assert.equal(await p.locator('.ac-status').count(), 0);
  assert.equal(await h.page.locator('nav[aria-label="ラベル"]').count(), 0);
});

test('adding an account already signed in: the notice, and the previous account stays current', async (t) => {
  const h = await startPage(t, { before: signedIn(A, B) });
  await booted(h);
  await current(h).getByText(B, { exact: true }).waitFor();
  await h.browserMode('consent', A);
  await h.hold('auth_start');
  await (await menu(h)).getByRole('menuitem', { name: 'ブラウザでアカウントを追加' }).click();
  // Busy: the mailbox says so and the add entry is disabled.
  await h.page.getByText('Google でアカウントを追加しています…', { exact: true }).waitFor();
  assert.ok(await (await menu(h)).getByRole('menuitem', { name: 'ブラウザでアカウントを追加' }).isDisabled());
  await h.waitFor('auth_start', 1, true);
  await h.release('auth_start');
  await banner(h).getByText(`${A} はすでに追加されています。Google の画面で別のアカウントを選んでください。`, { exact: true }).waitFor();
  assert.equal(await current(h).textContent(), B);
  const log = await h.log();
  const start = log.findIndex((c) => c.cmd === 'auth_start');
  const back = log.findIndex((c, i) => i > start && c.cmd === 'auth_set_active');
  assert.deepEqual(log[back].args, { email: B });
  assert.equal((await h.invoke('auth_list_accounts')).find((a) => a.is_active).email, B);
  assert.equal(await h.page.getByText('Google でアカウントを追加しています…', { exact: true }).count(), 0);
});

test('adding an account that fails after the account appeared: the new account is current, the failure in the banner', async (t) => {
  const h = await startPage(t, {
    before: async (h) => {
      await signedIn(A)(h);
      await mailbox(h, B, 2);
    },
  });
  await booted(h);
  await h.browserMode('consent', B);
  await h.hold('auth_start');
  await (await menu(h)).getByRole('menuitem', { name: 'ブラウザでアカウントを追加' }).click();
  await h.waitFor('auth_start', 1, true);  // registered and synchronised; only the answer is held
  await h.release('auth_start', 'ネットワークが切れました');
  await current(h).getByText(B, { exact: true }).waitFor();
  await banner(h).getByText('ネットワークが切れました', { exact: false }).waitFor();
  const log = await h.log();
  const start = log.findIndex((c) => c.cmd === 'auth_start');
  assert.deepEqual(log.slice(start).filter((c) => c.cmd === 'auth_set_active').map((c) => c.args), [{ email: B }]);
  assert.ok(log.slice(start).some((c) => c.cmd === 'threads_list' && c.args.account === B));
});

test('adding an account that fails before any account appeared: the previous account active again, the failure shown', async (t) => {
  const h = await startPage(t, { before: signedIn(A) });
  await booted(h);
  await h.browserMode('deny', B);
  await (await menu(h)).getByRole('menuitem', { name: 'ブラウザでアカウントを追加' }).click();
  await h.waitFor('auth_start', 1, true);
  const failure = (await h.log('auth_start'))[0].answer;
  assert.equal(failure.ok, false);
  await banner(h).getByText(failure.error, { exact: false }).waitFor();
  assert.equal(await current(h).textContent(), A);
  const log = await h.log();
  const start = log.findIndex((c) => c.cmd === 'auth_start');
  assert.deepEqual(log.slice(start).filter((c) => c.cmd === 'auth_set_active').map((c) => c.args), [{ email: A }]);
});

test('removing the current account: the one flagged active is next, not the first', async (t) => {
  const h = await startPage(t, { before: signedIn(A, B, C) });
  await booted(h);
  await current(h).getByText(C, { exact: true }).waitFor();
  // Behind the page's back B becomes the flagged one.
  await h.store(`UPDATE accounts SET is_active = (id = '${B}')`);
  await (await menu(h)).getByRole('menuitem', { name: 'このアカウントを削除' }).click();
  await current(h).getByText(B, { exact: true }).waitFor();
  assert.deepEqual((await h.log('auth_remove_account')).map((c) => c.args), [{ email: C }]);
  const list = (await h.invoke('auth_list_accounts')).map((a) => a.email);
  assert.deepEqual(list.sort(), [A, B]);
});

test('removing the last account returns to the sign-in view', async (t) => {
  const h = await startPage(t, { before: signedIn(A, B) });
  await booted(h);
  // A goes behind the page's back; the page still lists two.
  await h.invoke('auth_remove_account', { email: A });
  await (await menu(h)).getByRole('menuitem', { name: 'このアカウントを削除' }).click();
  await h.page.getByRole('button', { name: 'Google でログイン' }).waitFor();
  assert.equal(await h.page.locator('nav[aria-label="ラベル"]').count(), 0);
  assert.deepEqual((await h.log('auth_remove_account')).map((c) => c.args), [{ email: B }]);
});

test('switching to the account already current sends no command', async (t) => {
  const h = await startPage(t, { before: signedIn(A, B) });
  await booted(h);
  const before = (await h.log()).length;
  await (await menu(h)).getByRole('menuitem', { name: B }).click();
  await barrier(h);
  // Paging at the end of the short list (threads_fetch_more, threads_list)
  // may go on; nothing of a switch happens.
  const after = (await h.log()).slice(before);
  const switching = ['auth_set_active', 'draft_list', 'labels_list', 'sync_now', 'auth_list_accounts'];
  assert.deepEqual(after.map((c) => c.cmd).filter((c) => switching.includes(c)), []);
  assert.equal(await current(h).textContent(), B);
});

test('an expired or revoked sign-in: a Japanese banner offers signing in again, which replaces the token and keeps the account', async (t) => {
  const h = await startPage(t, { before: signedIn(A, B) });
  await booted(h);
  await current(h).getByText(B, { exact: true }).waitFor();
  await h.revoke(B);
  await h.emit('menu-command', 'sync');
  const expired = 'Google へのログインの有効期限が切れたか、取り消されています。このアカウントでもう一度ログインしてください。詳細: ';
  await banner(h).filter({ hasText: expired }).waitFor();
  const failed = (await h.log('sync_now')).find((c) => c.answer && !c.answer.ok);
  assert.match(failed.answer.error, /invalid_grant/);
  assert.equal(failed.answer.kind, 'sign_in_again');
  assert.equal(await banner(h).locator('.shell-banner-text').textContent(), expired + failed.answer.error);

  // Signing in again as B in Google's screen: no "already added", B stays current with its mail.
  // While the browser is open nothing moves under the pointer.
  const tops = () => h.page.evaluate(() => ['li.mb-row', '.mb-search'].map((sel) => document.querySelector(sel).getBoundingClientRect().top));
  const before = await tops();
  await h.browserMode('consent', B);
  await h.hold('auth_start');
  await banner(h).getByRole('button', { name: `${B} で再ログイン` }).click();
  await h.page.getByText('Google でアカウントを追加しています…', { exact: true }).waitFor();
  assert.equal(await banner(h).count(), 0);
  assert.deepEqual(await tops(), before);
  await h.waitFor('auth_start', 1, true);
  await h.release('auth_start');
  const [start] = await h.log('auth_start');
  assert.equal(start.answer.ok, true, JSON.stringify(start.answer));
  assert.equal(start.answer.value.email, B);
  await until(() => h.log('threads_list'), (l) => l.some((c) => c.seq > start.seq && c.answer?.ok));
  await barrier(h);
  assert.equal(await banner(h).count(), 0);
  assert.equal(await current(h).textContent(), B);
  assert.equal((await h.invoke('auth_list_accounts')).find((a) => a.is_active).email, B);
  const after = (await h.log()).filter((c) => c.seq > start.seq && c.cmd === 'auth_set_active').map((c) => c.args);
  assert.deepEqual(after, [{ email: B }]);
  assert.equal(await h.page.locator('li.mb-row').count(), 3);

  // The new token works: the next synchronisation succeeds.
  const syncs = (await h.log('sync_now')).length;
  await h.emit('menu-command', 'sync');
  await h.waitFor('sync_now', syncs + 1, true);
  const again = (await h.log('sync_now'))[syncs];
  assert.equal(again.answer.ok, true, JSON.stringify(again.answer));
  await barrier(h);
  assert.equal(await banner(h).count(), 0);
});

test('signing in again choosing another known account in Google: the notice, the account to mend stays current', async (t) => {
  const h = await startPage(t, { before: signedIn(A, B) });
  await booted(h);
  await h.revoke(B);
  await h.emit('menu-command', 'sync');
  await h.browserMode('consent', A);
  await banner(h).getByRole('button', { name: `${B} で再ログイン` }).click();
  await banner(h).getByText(`${A} はすでに追加されています。Google の画面で別のアカウントを選んでください。`, { exact: true }).waitFor();
  assert.equal(await current(h).textContent(), B);
  assert.equal((await h.invoke('auth_list_accounts')).find((a) => a.is_active).email, B);
});

test('a keyring that cannot give the token: the banner offers unlocking it or signing in again; unlocking synchronises', async (t) => {
  const h = await startPage(t, { before: signedIn(A) });
  await booted(h);
  const locked = 'Keychain を利用できません。「パスワードと鍵」(GNOME Keyring) などデスクトップの Secret Service が動いていて、' +
    'キーリングのロックが解除されているか確認してやり直してください。認証情報を平文ファイルへ退避することはありません。';
  await h.fail('sync_now', locked, { kind: 'keyring_locked' });
  await h.emit('menu-command', 'sync');
  await banner(h).filter({ hasText: locked }).waitFor();
  assert.deepEqual(await banner(h).getByRole('button').allTextContents(), ['キーリングのロックを解除', `${A} で再ログイン`]);
  const unlock = () => banner(h).getByRole('button', { name: 'キーリングのロックを解除' }).click();
  const mark = (await h.log()).length;
  const since = async (cmd) => (await h.log()).slice(mark).filter((c) => c.cmd === cmd);

  // While the banner offers it, the window's focus and the network's return
  // do not synchronise (each would ask the keyring again): the workers are
  // woken, and no sync_now comes until the button asks for one.
  const wakes = await count(h, 'network_wake');
  await h.page.evaluate(() => { window.dispatchEvent(new Event('focus')); window.dispatchEvent(new Event('online')); });
  await h.waitFor('network_wake', wakes + 1, true);

  // Still locked: the synchronisation that unlocking is answers the keyring's text again, and the banner is back.
  const syncs = await count(h, 'sync_now');
  await h.fail('sync_now', locked, { kind: 'keyring_locked' });
  await unlock();
  await h.waitFor('sync_now', syncs + 1, true);
  await banner(h).filter({ hasText: locked }).waitFor();
  const log = (await h.log()).slice(mark).map((c) => c.cmd).filter((c) => c === 'sync_now' || c === 'network_wake');
  assert.deepEqual(log, ['network_wake', 'sync_now']);
  assert.equal((await since('sync_now'))[0].answer.ok, false);

  // Unlocked: the synchronisation takes the session up again, the banner goes.
  await unlock();
  await h.waitFor('sync_now', syncs + 2, true);
  await banner(h).waitFor({ state: 'detached' });
  await barrier(h);
  assert.equal(await banner(h).count(), 0);
  const synced = await since('sync_now');
  assert.deepEqual(synced.map((c) => c.args), [{ account: A }, { account: A }]);
  assert.equal(synced[1].answer.ok, true);

  // The automatic runs go on again.
  await h.page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await h.waitFor('sync_now', syncs + 3, true);
  assert.deepEqual(h.errors, []);
});

test('an operation failing on an expired sign-in: the failure bar in Japanese, with signing in again', async (t) => {
  const h = await startPage(t, { before: signedIn(A) });
  await booted(h);
  const raw = 'auth: oauth: Server returned error response: invalid_grant: Token has been expired or revoked.';
  await h.emit('op-failed', { account: A, opId: 4, error: raw, kind: 'sign_in_again' });
  const failure = h.page.locator('.shell-bar-failure');
  await failure.locator('.shell-bar-text').filter({ hasText: 'Google へのログインの有効期限が切れたか、取り消されています。' }).waitFor();
  assert.equal(await failure.locator('.shell-bar-text').textContent(),
    `Google へのログインの有効期限が切れたか、取り消されています。このアカウントでもう一度ログインしてください。詳細: ${raw}`);
  assert.deepEqual(await failure.getByRole('button').allTextContents(), [`${A} で再ログイン`, '再試行', '破棄']);
  // Any other failure keeps its two buttons.
  await h.emit('op-failed', { account: A, opId: 5, error: 'transport: connection reset', kind: 'offline' });
  await failure.locator('.shell-bar-text').filter({ hasText: 'Gmail に接続できませんでした。' }).waitFor();
  assert.deepEqual(await failure.getByRole('button').allTextContents(), ['再試行', '破棄']);
});
