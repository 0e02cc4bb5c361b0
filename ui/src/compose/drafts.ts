// The local drafts list of the current account.

import { draftFromRow, type ComposerDraft } from '../lib/drafts.ts';
import { isDiscarded } from '../state/compose.ts';
import type { Page } from '../state/page.ts';

export async function loadDrafts(p: Page, account: string): Promise<void> {
  const rows = await p.invoke('draft_list', { account });
  if (p.s.accounts.current !== account) return;
  const notSent = rows.filter((r) => r.notSent).map((r) => r.localId);
  const listed = rows.flatMap((r) => {
    const d = draftFromRow(r, account);
    return d && !isDiscarded(p.s, d) ? [d] : [];
  });
  const pending = p.saves.values().filter((d) => d.account === account && !isDiscarded(p.s, d));
  const ids = new Set(pending.map((d) => d.localId));
  p.compose.draftsListed([...pending, ...listed.filter((d) => !ids.has(d.localId))], notSent);
}

/** Puts a draft on top of the local drafts list when it belongs to the current account. */
export function raiseDraft(p: Page, d: ComposerDraft): void {
  if (d.account === p.s.accounts.current) p.compose.draftRaised(d);
}
