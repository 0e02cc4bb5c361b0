// The status bar's buttons: undoing an action or a send, retrying or
// discarding an operation that keeps failing.

import { draftFromRow } from '../lib/drafts.ts';
import type { Page } from '../state/page.ts';
import { openRestoredDraft } from '../compose/open.ts';
import { moveCounts } from '../mailbox/counts.ts';
import { reloadList } from '../mailbox/refresh.ts';
import { dropSend, markSend } from '../mailbox/queued.ts';
import { refreshFailureBar, removeBar } from './status.ts';

export async function undoBar(p: Page): Promise<void> {
  const bar = p.s.status.bar;
  if (!bar || bar.kind !== 'undo') return;
  const current = p.accountCurrent(bar.account);
  if (!current) removeBar(p);
  try {
    const undone = await p.invoke('op_undo', { opId: bar.opId });
    if (p.s.status.bar?.seq === bar.seq) removeBar(p);
    if (!undone) { p.status.showBanner('取り消し可能な時間を過ぎています。'); return; }
    dropSend(p, bar.account, bar.opId);
    if (!p.accountCurrent(bar.account)) return;
    moveCounts(p, bar.counts, -1);
    if (bar.sendDraft) openRestoredDraft(p, bar.sendDraft);
    await reloadList(p, bar.threads ? { threads: bar.threads } : 'all');
  } catch (e) {
    p.fail(e);
  }
}

export async function retryBar(p: Page): Promise<void> {
  const bar = p.s.status.bar;
  if (!bar || bar.kind !== 'failure') return;
  try {
    await p.invoke('op_retry', { opId: bar.opId });
    markSend(p, bar.account, bar.opId, null);
    if (p.s.status.bar?.seq === bar.seq) removeBar(p);
    await refreshFailureBar(p, bar.account);
  } catch (e) {
    p.fail(e);
  }
}

export async function discardBar(p: Page): Promise<void> {
  const bar = p.s.status.bar;
  if (!bar || bar.kind !== 'failure') return;
  try {
    const r = await p.invoke('op_discard', { opId: bar.opId });
    dropSend(p, bar.account, bar.opId);
    if (p.s.status.bar?.seq === bar.seq) removeBar(p);
    await refreshFailureBar(p, bar.account);
    if (r.restoredAccount !== null && r.restoredDraft !== null && p.accountCurrent(r.restoredAccount)) {
      const d = draftFromRow(r.restoredDraft, r.restoredAccount);
      if (d) openRestoredDraft(p, d);
    }
    await reloadList(p);
  } catch (e) {
    p.fail(e);
  }
}
