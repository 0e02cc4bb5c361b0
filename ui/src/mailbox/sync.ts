// The page's synchronisation with the back end, a coalescing run: however
// many triggers arrive during a run, it runs at most once more; and the
// list's reload after "threads:changed".

import type { ThreadsChangedEvent } from '../commands.ts';
import { needsUnlock } from '../lib/errors.ts';
import type { Page } from '../state/page.ts';
import { reloadList } from './refresh.ts';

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
  if (p.s.status.bannerKinds.some(needsUnlock)) return;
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

/**
 * "threads:changed" for the current account: the threads it names are read
 * again; after a full re-synchronisation (or without a list of threads) the
 * rows in view, the others marked stale. No thread named: only the labels.
 */
export function requestReload(p: Page, ev: ThreadsChangedEvent): Promise<void> {
  const named = Array.isArray(ev.threadIds) && ev.threadIds.every((id) => typeof id === 'string');
  return reloadList(p, ev.invalidateAll === true || !named ? 'all' : { threads: ev.threadIds! });
}
