// The status bar: the undo bar after actions and sends, the failure bar of
// operations that keep failing. Showing and removing a bar only; what its
// buttons do is in statusActions.ts, above the areas whose actions show it.

import type { EnqueueResult, OperationFailure } from '../commands.ts';
import type { ComposerDraft } from '../lib/drafts.ts';
import { asErrorKind, asTextForm } from '../lib/errors.ts';
import type { Page } from '../state/page.ts';
import type { CountChange } from '../state/types.ts';

function stopTimer(p: Page): void {
  if (p.work.bar.timer !== null) clearTimeout(p.work.bar.timer);
  p.work.bar.timer = null;
}

export function removeBar(p: Page): void {
  stopTimer(p);
  p.status.removeBar();
}

export function showUndoBar(p: Page, account: string, r: EnqueueResult, text: string, sendDraft: ComposerDraft | null = null,
  threads: readonly string[] | null = null, counts: CountChange | null = null): void {
  stopTimer(p);
  const left = r.undoUntil === null ? 0 : r.undoUntil - Date.now();
  if (left <= 0) { p.status.removeBar(); return; }
  const seq = ++p.work.bar.seq;
  p.status.showBar({ kind: 'undo', seq, account, opId: r.opId, text, sendDraft, threads, counts });
  p.work.bar.timer = setTimeout(() => {
    if (p.s.status.bar?.seq === seq) p.status.removeBar();
  }, left);
}

export function showFailureBar(p: Page, f: OperationFailure): void {
  stopTimer(p);
  p.status.showBar({
    kind: 'failure', seq: ++p.work.bar.seq, account: f.account, opId: f.opId, error: f.error, errorKind: asErrorKind(f.kind),
    errorForm: asTextForm(f.form),
  });
}

/**
 * After a failure was settled (retried, discarded, completed, or its draft
 * edited, sent again or deleted): the bar shows the account's next
 * unsettled failure, or goes when none is left. An undo bar stays; the next
 * list load brings the failure.
 */
export async function refreshFailureBar(p: Page, account: string): Promise<void> {
  const seq = p.work.bar.seq;
  const f = await p.invoke('op_failure_get', { account });
  if (!p.accountCurrent(account)) return;
  // A bar shown while the failure was read is newer than this answer.
  if (p.work.bar.seq !== seq) return;
  const bar = p.s.status.bar;
  if (bar?.kind === 'undo') return;
  if (!f) {
    if (bar?.kind === 'failure' && bar.account === account) removeBar(p);
    return;
  }
  if (bar?.kind === 'failure' && bar.account === account && bar.opId === f.opId && bar.error === f.error &&
    bar.errorKind === asErrorKind(f.kind) && bar.errorForm === asTextForm(f.form)) return;
  showFailureBar(p, f);
}

/** A listed draft whose send had failed was edited, sent again or deleted: that failure is settled. */
export function settleNotSent(p: Page, account: string, localId: string): void {
  if (!p.s.compose.notSent.includes(localId)) return;
  p.compose.notSentSettled(localId);
  refreshFailureBar(p, account).catch(() => {});
}
