// The status bar: the undo bar after actions and sends, the failure bar of
// operations that keep failing.

import type { EnqueueResult, OperationFailure } from '../commands.ts';
import { draftFromRow, type ComposerDraft } from '../lib/drafts.ts';
import type { Page } from '../state/page.ts';
import { openRestoredDraft } from '../compose/open.ts';
import { reloadList } from '../mailbox/list.ts';
import { dropSend, markSend } from '../mailbox/queued.ts';

function stopTimer(p: Page): void {
  if (p.barTimer !== null) clearTimeout(p.barTimer);
  p.barTimer = null;
}

export function removeBar(p: Page): void {
  stopTimer(p);
  p.set({ bar: null });
}

export function showUndoBar(p: Page, account: string, r: EnqueueResult, text: string, sendDraft: ComposerDraft | null = null): void {
  stopTimer(p);
  const left = r.undoUntil === null ? 0 : r.undoUntil - Date.now();
  if (left <= 0) { p.set({ bar: null }); return; }
  const seq = ++p.barSeq;
  p.set({ bar: { kind: 'undo', seq, account, opId: r.opId, text, sendDraft } });
  p.barTimer = setTimeout(() => {
    if (p.s.bar?.seq === seq) p.set({ bar: null });
  }, left);
}

export function showFailureBar(p: Page, f: OperationFailure): void {
  stopTimer(p);
  p.set({ bar: { kind: 'failure', seq: ++p.barSeq, account: f.account, opId: f.opId, error: f.error } });
}

export async function undoBar(p: Page): Promise<void> {
  const bar = p.s.bar;
  if (!bar || bar.kind !== 'undo') return;
  const current = p.accountCurrent(bar.account);
  if (!current) removeBar(p);
  try {
    const undone = await p.invoke('op_undo', { opId: bar.opId });
    if (p.s.bar?.seq === bar.seq) removeBar(p);
    if (!undone) { p.setBanner('取り消し可能な時間を過ぎています。'); return; }
    dropSend(p, bar.account, bar.opId);
    if (!p.accountCurrent(bar.account)) return;
    if (bar.sendDraft) openRestoredDraft(p, bar.sendDraft);
    await reloadList(p);
  } catch (e) {
    p.fail(e);
  }
}

export async function retryBar(p: Page): Promise<void> {
  const bar = p.s.bar;
  if (!bar || bar.kind !== 'failure') return;
  try {
    await p.invoke('op_retry', { opId: bar.opId });
    markSend(p, bar.account, bar.opId, null);
    if (p.s.bar?.seq === bar.seq) removeBar(p);
  } catch (e) {
    p.fail(e);
  }
}

export async function discardBar(p: Page): Promise<void> {
  const bar = p.s.bar;
  if (!bar || bar.kind !== 'failure') return;
  try {
    const r = await p.invoke('op_discard', { opId: bar.opId });
    dropSend(p, bar.account, bar.opId);
    if (p.s.bar?.seq === bar.seq) removeBar(p);
    if (r.restoredAccount !== null && r.restoredDraft !== null && p.accountCurrent(r.restoredAccount)) {
      const d = draftFromRow(r.restoredDraft, r.restoredAccount);
      if (d) openRestoredDraft(p, d);
    }
    await reloadList(p);
  } catch (e) {
    p.fail(e);
  }
}
