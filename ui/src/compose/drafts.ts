// The local drafts list of the current account.

import { draftFromRow, type ComposerDraft } from '../lib/drafts.ts';
import type { Page } from '../state/page.ts';

export async function loadDrafts(p: Page, account: string): Promise<void> {
  const rows = await p.invoke('draft_list', { account });
  if (p.s.accounts.current !== account) return;
  const listed = rows.flatMap((r) => {
    const d = draftFromRow(r, account);
    return d && !p.isDiscarded(d) ? [d] : [];
  });
  const pending = p.saves.values().filter((d) => d.account === account && !p.isDiscarded(d));
  const ids = new Set(pending.map((d) => d.localId));
  p.set({ compose: { localDrafts: [...pending, ...listed.filter((d) => !ids.has(d.localId))] } });
}

/** Puts a draft on top of the local drafts list when it belongs to the current account. */
export function raiseDraft(p: Page, d: ComposerDraft): void {
  if (d.account !== p.s.accounts.current) return;
  p.set((s) => ({ compose: { localDrafts: [d, ...s.compose.localDrafts.filter((x) => x.localId !== d.localId)] } }));
}

export function dropLocalDraft(p: Page, localId: string): void {
  p.set((s) => ({ compose: { localDrafts: s.compose.localDrafts.filter((x) => x.localId !== localId) } }));
}
