// Account operations: sign-in, switching, adding and removing accounts.

import type { Account } from '../commands.ts';
import { asErrorKind, errorKind, errorText } from '../lib/errors.ts';
import type { Page } from '../state/page.ts';
import { closeAllComposers } from '../compose/edit.ts';
import { loadDrafts } from '../compose/drafts.ts';
import { openLabel, reloadList } from '../mailbox/list.ts';
import { requestSync } from '../mailbox/sync.ts';
import { closeReader } from '../reader/thread.ts';
import { removeBar } from '../shell/status.ts';
import { measureStorage } from '../settings/ops.ts';

const setActive = (p: Page, email: string) => p.activeQueue.run(() => p.invoke('auth_set_active', { email }));

/** The steps after an account became current: composers, drafts, search, inbox. */
async function enterAccount(p: Page, email: string, accounts?: Account[]): Promise<void> {
  p.accounts.entered(email, accounts);
  await closeAllComposers(p);
  await loadDrafts(p, email).catch((e) => p.fail(e));
  p.batch(() => { p.search.cleared(); p.list.filterUnread(false); });
  await openLabel(p, 'INBOX');
}

/** Starts a synchronisation run that was owed during a switch. */
function runOwed(p: Page): void {
  if (!p.work.sync.owed) return;
  p.work.sync.owed = false;
  void requestSync(p);
}

export async function signIn(p: Page): Promise<void> {
  const t = p.lanes.start('account', 'login');
  p.batch(() => { p.accounts.signInStarted(); p.status.clearBanner(); });
  try {
    const r = await p.invoke('auth_start', {});
    await setActive(p, r.email);
    if (!p.lanes.current(t)) return;
    const accounts = await p.invoke('auth_list_accounts', {});
    if (!p.lanes.current(t)) return;
    if (r.warning) p.status.showBanner(r.warning, asErrorKind(r.warningKind));
    await enterAccount(p, r.email, accounts);
  } catch (e) {
    if (p.lanes.current(t)) {
      if (p.s.accounts.current === null) p.accounts.signInFailed(errorText(e));
      else p.fail(e);
    }
  } finally {
    p.accounts.authEnded();
  }
}

export async function switchAccount(p: Page, email: string): Promise<void> {
  const s = p.s;
  if (email === s.accounts.current && s.accounts.pending === null) return;
  const t = p.lanes.start('account', email);
  p.accounts.switching(email);
  p.lanes.cancel('bootstrap');
  p.lanes.cancel('list');
  p.lanes.cancel('contacts');
  closeReader(p);
  removeBar(p);
  p.batch(() => { p.list.loading(); p.status.clearBanner(); });
  try {
    await p.saves.flush();
    await setActive(p, email);
    if (p.lanes.current(t)) {
      await enterAccount(p, email);
      void requestSync(p);
    }
  } catch (e) {
    if (p.lanes.current(t)) {
      p.batch(() => { p.accounts.switchFailed(); p.list.idle(); });
      p.fail(e);
    }
  } finally {
    runOwed(p);
  }
}

/**
 * Signs `email` in again after its sign-in expired or was revoked: the back
 * end replaces the account's token and session and keeps its mail. Choosing
 * another account in Google's screen adds that one, as adding does.
 */
export function signInAgain(p: Page, email: string): Promise<void> {
  return addAccount(p, email);
}

/**
 * Unlocking the keyring is a synchronisation of `email`: the back end reads
 * the token of an account whose session waits for the keyring once more (the
 * desktop may ask to unlock it), takes the session up, so what the account
 * queued meanwhile goes out, and synchronises. Still refused, the banner
 * comes back with the keyring's text.
 */
export function unlockKeyring(p: Page, email: string): Promise<void> {
  if (!p.accountCurrent(email)) return Promise.resolve();
  p.status.clearBanner();
  return requestSync(p);
}

export async function addAccount(p: Page, again: string | null = null): Promise<void> {
  const t = p.lanes.start('account', `add:${Date.now()}`);
  const previous = p.s.accounts.current;
  const known = new Set(p.s.accounts.list.map((a) => a.email));
  p.batch(() => { p.accounts.addStarted(); p.status.clearBanner(); });
  removeBar(p);
  const restore = async () => {
    const back = p.s.accounts.pending ?? p.s.accounts.current ?? previous;
    if (back) await setActive(p, back);
  };
  try {
    let r;
    try {
      r = await p.invoke('auth_start', {});
    } catch (e) {
      if (!p.lanes.current(t)) { await restore().catch(() => {}); return; }
      await addFailed(p, known, previous, e);
      return;
    }
    if (!p.lanes.current(t)) { await restore().catch(() => {}); return; }
    if (r.warning) p.status.showBanner(r.warning, asErrorKind(r.warningKind));
    if (r.email === again) {
      await setActive(p, again);
      const accounts = await p.invoke('auth_list_accounts', {});
      if (!p.lanes.current(t)) return;
      if (p.accountCurrent(again)) {
        p.accounts.listed(accounts);
        await reloadList(p);
      } else {
        await enterAccount(p, again, accounts);
      }
      return;
    }
    if (known.has(r.email)) {
      if (previous) await setActive(p, previous);
      p.accounts.listed(await p.invoke('auth_list_accounts', {}));
      p.status.appendBanner(`${r.email} はすでに追加されています。Google の画面で別のアカウントを選んでください。`);
      return;
    }
    await setActive(p, r.email);
    const accounts = await p.invoke('auth_list_accounts', {});
    await enterAccount(p, r.email, accounts);
  } catch (e) {
    if (p.lanes.current(t)) p.fail(e);
  } finally {
    p.accounts.authEnded();
  }
}

async function addFailed(p: Page, known: Set<string>, previous: string | null, error: unknown): Promise<void> {
  try {
    const accounts = await p.invoke('auth_list_accounts', {});
    p.accounts.listed(accounts);
    const added = accounts.find((a) => !known.has(a.email));
    if (added) {
      await setActive(p, added.email);
      await enterAccount(p, added.email, accounts);
    } else if (previous) {
      try { await setActive(p, previous); } catch (e) { p.status.appendBanner(errorText(e), errorKind(e)); }
    }
  } catch (e) {
    p.status.appendBanner(errorText(e), errorKind(e));
  }
  p.status.appendBanner(errorText(error), errorKind(error));
}

export async function removeAccount(p: Page, email: string): Promise<void> {
  const t = p.lanes.start('account', `remove:${email}:${Date.now()}`);
  if (p.s.accounts.current === email || p.s.accounts.pending === email) {
    p.lanes.cancel('list');
    p.lanes.cancel('contacts');
    closeReader(p);
    p.list.loading();
    removeBar(p);
  }
  let warning: string | null = null;
  try {
    const r = await p.invoke('auth_remove_account', { email });
    warning = r.warning;
    for (const d of p.saves.values()) if (d.account === email) p.saves.drop(d.localId);
    const accounts = await p.invoke('auth_list_accounts', {});
    p.accounts.listed(accounts);
    if (accounts.length === 0) {
      p.batch(() => { p.accounts.noneLeft(); p.list.emptied(); p.compose.draftsListed([]); });
      await closeAllComposers(p);
    } else {
      const pending = p.s.accounts.pending;
      const next = accounts.find((a) => a.email === pending) ?? accounts.find((a) => a.is_active) ?? accounts[0]!;
      await setActive(p, next.email);
      if (next.email === p.s.accounts.current) {
        if (p.s.list.phase === 'loading') p.list.idle();
      } else if (p.lanes.current(t) || p.s.accounts.current === email) {
        await enterAccount(p, next.email, accounts);
      }
    }
  } catch (e) {
    p.list.idle();
    p.fail(e);
  } finally {
    if (warning) p.status.appendBanner(warning);
    if (p.s.settings.open) void measureStorage(p);
    runOwed(p);
  }
}
