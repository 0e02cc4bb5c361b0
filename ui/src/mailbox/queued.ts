// Sends this page queued, shown in 送信済み until they have left. No command
// lists a queued send (draft_list leaves its draft out, and a send stores no
// message until a synchronisation brings it back from Gmail), so the page
// keeps its own record of what it sent and drops an entry once the sent
// message is stored (found by its Message-ID in the 送信済み threads), or
// the send was undone, discarded or reported completed.

import type { EnqueueResult, ThreadSummary } from '../commands.ts';
import type { ComposerDraft } from '../lib/drafts.ts';
import { messageIds } from '../lib/reply.ts';
import { sendMessageId } from '../lib/sendid.ts';
import type { Page } from '../state/page.ts';
import { sameSend as same } from '../state/list.ts';
import type { QueuedSend } from '../state/types.ts';

/** After a successful compose_send; a deduplicated answer already has its entry. */
export function recordSend(p: Page, d: ComposerDraft, r: EnqueueResult): void {
  if (p.s.list.queued.some((q) => same(q, d.account, r.opId))) return;
  const entry: QueuedSend = {
    account: d.account, opId: r.opId, messageId: `<${sendMessageId(d.localId)}>`,
    threadId: typeof d.threadId === 'string' ? d.threadId : null,
    subject: d.subject, to: [...d.to, ...d.cc, ...d.bcc], queuedAt: Date.now(), error: null,
  };
  p.list.sendQueued(entry);
}

/** The send has left, or will not: undone, discarded or completed. */
export function dropSend(p: Page, account: string, opId: number): void {
  if (!p.s.list.queued.some((q) => same(q, account, opId))) return;
  p.list.sendGone(account, opId);
}

/** "op-failed" for a send: it stays, with the failure; null clears it (a retry). */
export function markSend(p: Page, account: string, opId: number, error: string | null): void {
  if (!p.s.list.queued.some((q) => same(q, account, opId))) return;
  p.list.sendFailed(account, opId, error);
}

// A row that may hold the entry's message: the thread a reply went to, or
// a thread of the same subject (a new message or a forward).
const mayHold = (row: ThreadSummary, q: QueuedSend) =>
  row.id === q.threadId || row.subject.trim() === q.subject.trim();

/**
 * Drops the entries whose message the shown 送信済み rows hold: a row that
 * may hold one is read from the store (thread_get from the cache) once per
 * last-message time.
 */
export async function settleSends(p: Page): Promise<void> {
  const s = p.s;
  const account = s.accounts.current;
  if (!account || s.list.label !== 'SENT' || s.search.active) return;
  const mine = s.list.queued.filter((q) => q.account === account);
  if (mine.length === 0) return;
  const seen = p.work.sent.looked;
  for (const row of s.list.threads) {
    const key = JSON.stringify([account, row.id]);
    if (seen.get(key) === row.lastMessageAt || !row.labels.includes('SENT')) continue;
    if (!p.s.list.queued.some((q) => q.account === account && mayHold(row, q))) continue;
    seen.set(key, row.lastMessageAt);
    let ids: Set<string>;
    try {
      const detail = await p.invoke('thread_get', { account, threadId: row.id, cacheOnly: true });
      ids = new Set(detail.messages.flatMap((m) => messageIds(m.messageIdHeader)));
    } catch {
      seen.delete(key);  // looked into again with the next rows
      continue;
    }
    const gone = p.s.list.queued.filter((q) => q.account === account && ids.has(q.messageId));
    for (const q of gone) dropSend(p, account, q.opId);
    if (!p.s.list.queued.some((q) => q.account === account)) return;
  }
}

/** Settles the entries whenever the rows shown change while 送信済み is open. */
export function watchSends(p: Page): () => void {
  let rows = p.s.list.threads;
  let queued = p.s.list.queued;
  return p.store.subscribe(() => {
    if (p.s.list.threads === rows && p.s.list.queued.length <= queued.length) {
      queued = p.s.list.queued;
      return;
    }
    rows = p.s.list.threads;
    queued = p.s.list.queued;
    void settleSends(p);
  });
}
