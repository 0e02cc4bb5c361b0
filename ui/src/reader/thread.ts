// The reader's loads: opening and refreshing a thread, remote images,
// attachments.

import { SentenceError } from '../lib/errors.ts';
import { afterPaint } from '../lib/paint.ts';
import { stillCurrent } from '../lib/stale.ts';
import { countChange, moveCounts, refreshCounts, type Relabel } from '../mailbox/counts.ts';
import type { ThreadDetail } from '../commands.ts';
import type { Page } from '../state/page.ts';

const MISMATCH = '取得したスレッドが選択と一致しません';

export function closeReader(p: Page): void {
  p.lanes.cancel('detail');
  p.batch(() => { p.selection.select(null); p.reader.closed(); });
}

export async function openThread(p: Page, threadId: string): Promise<void> {
  const account = p.s.accounts.current;
  if (!account) return;
  if (p.s.selection.checked.length > 0) { p.selection.toggleChecked(threadId); return; }
  const t = p.lanes.start('detail', JSON.stringify([account, threadId]));
  p.batch(() => { p.selection.select(threadId); p.reader.opening(); p.status.clearBanner(); });
  const fresh = stillCurrent(p, { token: t, account, also: () => p.s.selection.thread === threadId });
  try {
    // An unread thread is marked read beside its load, not before it: the
    // stored thread paints without waiting for the mark, shown as the mark
    // leaves it. A failed mark fails the open, as if it had come first.
    const row = p.s.list.threads.find((r) => r.id === threadId);
    let markFailure: { error: unknown } | null = null;
    const marked = row?.isUnread ? markRead(p, account, threadId, fresh) : null;
    marked?.catch((error) => { markFailure = { error }; });
    let d;
    try {
      d = await p.invoke('thread_get', { account, threadId, cacheOnly: true });
    } catch (e) {
      if (p.s.status.offline || !fresh()) throw e;
      d = await p.invoke('thread_get', { account, threadId });
    }
    if (!fresh()) return;
    if (d.id !== threadId) throw new SentenceError(MISMATCH);
    if (markFailure) throw (markFailure as { error: unknown }).error;
    p.reader.loaded(marked ? readDetail(d) : d, { account, threadId });
    if (marked) await marked;
    if (!fresh() || !d.needsRemoteContent) return;
    // The stored thread is painted before Gmail is asked for the rest.
    await afterPaint();
    if (fresh() && !p.s.status.offline) await refreshThread(p).catch(() => {});
  } catch (e) {
    if (fresh()) p.batch(() => { p.fail(e); p.reader.failed(); });
  }
}

// Marks an opened thread read; its row shows it read once the store has it.
async function markRead(p: Page, account: string, threadId: string, fresh: () => boolean): Promise<void> {
  await p.invoke('thread_mark_read', { account, threadIds: [threadId], undoable: false });
  // The counts follow at once, whatever the reader does next, and the
  // store's replace them as soon as they are read.
  const read: Relabel = { add: [], remove: ['UNREAD'] };
  p.batch(() => {
    moveCounts(p, countChange(p, account, [threadId], read));
    if (fresh()) p.list.relabelled(new Set([threadId]), read.add, read.remove);
  });
  void refreshCounts(p, account);
}

/** A thread as marking it read leaves it: no "UNREAD" on the thread or any message. */
export function readDetail(d: ThreadDetail): ThreadDetail {
  if (!d.labels.includes('UNREAD') && !d.messages.some((m) => m.isUnread)) return d;
  return {
    ...d,
    labels: d.labels.filter((l) => l !== 'UNREAD'),
    messages: d.messages.map((m) => (m.isUnread ? { ...m, isUnread: false } : m)),
  };
}

/** Refreshes the open thread; with a message, from the cache with that message's images allowed. */
export async function refreshThread(p: Page, messageId?: string): Promise<void> {
  const s = p.s;
  const account = s.accounts.current;
  const { detail, detailFor } = s.reader;
  if (!account || !detail || !detailFor || detailFor.account !== account || detailFor.threadId !== s.selection.thread) return;
  const threadId = detailFor.threadId;
  if (messageId !== undefined) {
    if (!detail.messages.some((m) => m.id === messageId && m.threadId === detail.id)) return;
    if (!s.reader.allowedImages.includes(messageId)) p.reader.allowImages(messageId);
  }
  const t = p.lanes.start('detail', JSON.stringify([account, threadId]));
  const fresh = stillCurrent(p, { token: t, account, also: () => p.s.selection.thread === threadId });
  p.reader.refreshing();
  try {
    const d = await p.invoke('thread_get', {
      account, threadId, allowedRemoteMessageIds: [...p.s.reader.allowedImages], cacheOnly: p.s.status.offline || messageId !== undefined,
    });
    if (!fresh()) return;
    if (d.id !== threadId) throw new SentenceError(MISMATCH);
    p.reader.refreshed(d);
  } catch (e) {
    if (fresh()) p.batch(() => { p.fail(e); p.reader.refreshFailed(); });
  }
}

function shownMessage(p: Page, messageId: string): { account: string } | null {
  const s = p.s;
  const account = s.accounts.current;
  const { detail, detailFor } = s.reader;
  if (!account || !detail || !detailFor || detailFor.account !== account || detailFor.threadId !== s.selection.thread) return null;
  return detail.messages.some((m) => m.id === messageId && m.threadId === detail.id) ? { account } : null;
}

export async function alwaysAllowSender(p: Page, messageId: string): Promise<void> {
  const shown = shownMessage(p, messageId);
  if (!shown) return;
  const threadId = p.s.selection.thread;
  try {
    await p.invoke('images_always_allow', { account: shown.account, messageId });
    if (p.s.selection.thread === threadId && p.accountCurrent(shown.account)) await refreshThread(p);
  } catch (e) {
    p.fail(e);
  }
}

export async function attachmentCommand(p: Page, cmd: 'attachment_open' | 'attachment_save', messageId: string, attachmentId: string) {
  const shown = shownMessage(p, messageId);
  if (!shown) return;
  try {
    await p.invoke(cmd, { account: shown.account, messageId, attachmentId });
  } catch (e) {
    p.fail(e);
  }
}
