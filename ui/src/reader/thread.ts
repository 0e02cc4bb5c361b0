// The reader's loads: opening and refreshing a thread, remote images,
// attachments.

import { errorText } from '../lib/errors.ts';
import { stillCurrent } from '../lib/stale.ts';
import type { Page } from '../state/page.ts';
import { toggleChecked } from '../state/selection.ts';

const MISMATCH = '取得したスレッドが選択と一致しません';

export function closeReader(p: Page): void {
  p.lanes.cancel('detail');
  p.set({
    selectedThread: null, detail: null, detailFor: null, detailLoading: false, allowedImages: [],
    pickerOpen: false, moreOpen: false, expanded: {}, openGroups: {},
  });
}

export async function openThread(p: Page, threadId: string): Promise<void> {
  const account = p.s.account;
  if (!account) return;
  if (p.s.checked.length > 0) { toggleChecked(p, threadId); return; }
  const t = p.lanes.start('detail', JSON.stringify([account, threadId]));
  p.set({
    allowedImages: [], selectedThread: threadId, detail: null, detailFor: null, detailLoading: true, banner: '',
    expanded: {}, openGroups: {}, pickerOpen: false, moreOpen: false,
  });
  const fresh = stillCurrent(p, { token: t, account, also: () => p.s.selectedThread === threadId });
  try {
    const row = p.s.threads.find((r) => r.id === threadId);
    if (row?.isUnread) {
      await p.invoke('thread_mark_read', { account, threadIds: [threadId], undoable: false });
      if (!fresh()) return;
      p.set((s) => ({
        threads: s.threads.map((r) => r.id === threadId
          ? { ...r, isUnread: false, labels: r.labels.filter((l) => l !== 'UNREAD') } : r),
      }));
    }
    let d;
    try {
      d = await p.invoke('thread_get', { account, threadId, cacheOnly: true });
    } catch (e) {
      if (p.s.offline || !fresh()) throw e;
      d = await p.invoke('thread_get', { account, threadId });
    }
    if (!fresh()) return;
    if (d.id !== threadId) throw new Error(MISMATCH);
    p.set({ detail: d, detailFor: { account, threadId }, detailLoading: false });
    if (d.needsRemoteContent && !p.s.offline) await refreshThread(p).catch(() => {});
  } catch (e) {
    if (fresh()) p.set({ banner: errorText(e), detail: null, detailFor: null, detailLoading: false });
  }
}

/** Refreshes the open thread; with a message, from the cache with that message's images allowed. */
export async function refreshThread(p: Page, messageId?: string): Promise<void> {
  const s = p.s;
  const account = s.account;
  if (!account || !s.detail || !s.detailFor || s.detailFor.account !== account || s.detailFor.threadId !== s.selectedThread) return;
  const threadId = s.detailFor.threadId;
  if (messageId !== undefined) {
    const detail = s.detail;
    if (!detail.messages.some((m) => m.id === messageId && m.threadId === detail.id)) return;
    if (!s.allowedImages.includes(messageId)) p.set({ allowedImages: [...s.allowedImages, messageId] });
  }
  const t = p.lanes.start('detail', JSON.stringify([account, threadId]));
  const fresh = stillCurrent(p, { token: t, account, also: () => p.s.selectedThread === threadId });
  p.set({ detailLoading: true });
  try {
    const d = await p.invoke('thread_get', {
      account, threadId, allowedRemoteMessageIds: [...p.s.allowedImages], cacheOnly: p.s.offline || messageId !== undefined,
    });
    if (!fresh()) return;
    if (d.id !== threadId) throw new Error(MISMATCH);
    p.set({ detail: d, detailLoading: false });
  } catch (e) {
    if (fresh()) p.set({ banner: errorText(e), detailLoading: false });
  }
}

function shownMessage(p: Page, messageId: string): { account: string } | null {
  const s = p.s;
  if (!s.account || !s.detail || !s.detailFor || s.detailFor.account !== s.account || s.detailFor.threadId !== s.selectedThread) return null;
  const detail = s.detail;
  return detail.messages.some((m) => m.id === messageId && m.threadId === detail.id) ? { account: s.account } : null;
}

export async function alwaysAllowSender(p: Page, messageId: string): Promise<void> {
  const shown = shownMessage(p, messageId);
  if (!shown) return;
  const threadId = p.s.selectedThread;
  try {
    await p.invoke('images_always_allow', { account: shown.account, messageId });
    if (p.s.selectedThread === threadId && p.accountCurrent(shown.account)) await refreshThread(p);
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
