// The unread counts read again from the store after a local change: the
// sidebar's labels and every account's total (the account menu, the
// settings dialog), without waiting for a synchronisation round.

import type { Account } from '../commands.ts';
import type { Page } from '../state/page.ts';

/**
 * The counts after a local change (opening an unread thread), asked for at
 * once; an answer overtaken by newer counts is dropped. A failure changes
 * nothing: the next reload shows them.
 */
export async function refreshCounts(p: Page, account: string): Promise<void> {
  const seq = ++p.work.list.countsSeq;
  try {
    const [labels, accounts] = await Promise.all([p.invoke('labels_list', { account }), p.invoke('auth_list_accounts', {})]);
    if (seq !== p.work.list.countsSeq || !p.accountCurrent(account)) return;
    p.batch(() => { p.list.counted(labels); p.accounts.listed(accounts); });
  } catch { /* nothing the user asked for failed */ }
}

/**
 * The accounts' unread totals (the account menu, the settings dialog) asked
 * for beside a list's labels; null when they failed (the rows still show)
 * or newer counts were asked for since.
 */
export function totalsAlong(p: Page): () => Promise<Account[] | null> {
  const seq = ++p.work.list.countsSeq;
  const answer = p.invoke('auth_list_accounts', {}).catch(() => null);
  return async () => {
    const accounts = await answer;
    return seq === p.work.list.countsSeq ? accounts : null;
  };
}
