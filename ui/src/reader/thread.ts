// The reader's loads: opening and refreshing a thread, remote images,
// attachments.

import { stillCurrent } from '../lib/stale.ts';
import { refreshCounts } from '../mailbox/counts.ts';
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
    const row = p.s.list.threads.find((r) => r.id === threadId);
    if (row?.isUnread) {
      await p.invoke('thread_mark_read', { account, threadIds: [threadId], undoable: false });
      // The counts follow at once, whatever the reader does next.
      void refreshCounts(p, account);
      if (!fresh()) return;
      p.list.relabelled(new Set([threadId]), [], ['UNREAD']);
    }
    let d;
    try {
      d = await p.invoke('thread_get', { account, threadId, cacheOnly: true });
    } catch (e) {
      if (p.s.status.offline || !fresh()) throw e;
      d = await p.invoke('thread_get', { account, threadId });
    }
    if (!fresh()) return;
    if (d.id !== threadId) throw new Error(MISMATCH);
    p.reader.loaded(d, { account, threadId });
    if (d.needsRemoteContent && !p.s.status.offline) await refreshThread(p).catch(() => {});
  } catch (e) {
    if (fresh()) p.batch(() => { p.fail(e); p.reader.failed(); });
  }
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
    if (d.id !== threadId) throw new Error(MISMATCH);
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
