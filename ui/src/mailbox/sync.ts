// The page's two coalescing runs: a synchronisation with the back end, and
// the list's reload after "threads:changed". However many triggers arrive
// during a run, it runs at most once more.

import { needsUnlock } from '../lib/errors.ts';
import type { Page } from '../state/page.ts';
import { reloadList } from './list.ts';

async function syncOnce(p: Page): Promise<void> {
  const work = p.work.sync;
  if (work.wake) {
    work.wake = false;
    await p.invoke('network_wake', {}).catch(() => {});
  }
  if (p.s.accounts.pending !== null) { work.owed = true; return; }
  const account = p.s.accounts.current;
  if (!account) return;
  // A synchronisation asks a locked keyring again, with its unlock prompt:
  // while the banner offers to unlock it, the runs of focus, start and the
  // network's return leave the account alone, so a dismissed prompt does not
  // come back each time the window is focused again.
  if (needsUnlock(p.s.status.banner)) return;
  try {
    await p.invoke('sync_now', { account });
    if (!p.accountCurrent(account)) return;
    p.status.network(false);
    await reloadList(p);
  } catch (e) {
    if (!p.accountCurrent(account)) return;
    p.fail(e);
    await p.refreshOffline();
  }
}

/** Asks for a synchronisation run; `wake` first wakes the workers (the network came back). */
export function requestSync(p: Page, wake = false): Promise<void> {
  if (wake) p.work.sync.wake = true;
  return p.work.sync.runs.trigger(() => syncOnce(p));
}

async function reloadChanged(p: Page): Promise<void> {
  const account = p.work.sync.changedAccount;
  if (account && p.accountCurrent(account)) await reloadList(p);
}

/** The threads of `account` changed: the list reloads while that account is current. */
export function requestReload(p: Page, account: string): Promise<void> {
  p.work.sync.changedAccount = account;
  return p.work.sync.reloads.trigger(() => reloadChanged(p));
}
