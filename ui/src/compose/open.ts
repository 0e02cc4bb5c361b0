// Opening composers: new messages, replies, forwards, local and Gmail drafts,
// mailto links and restored drafts.

import type { ComposeMode } from '../commands.ts';
import { draftFromRow, emptyDraft, type ComposerDraft } from '../lib/drafts.ts';
import { errorKind, SentenceError, withDetail } from '../lib/errors.ts';
import { parseMailto } from '../lib/mailto.ts';
import { stillCurrent } from '../lib/stale.ts';
import { forwardBody, forwardSubject, quotedText, replyBody, replyRecipients, replySubject, threadHeaders } from '../lib/reply.ts';
import { newLocalId } from '../lib/uuid.ts';
import { isDiscarded } from '../state/compose.ts';
import type { Page } from '../state/page.ts';
import { readerShowsSelected } from '../state/selection.ts';
import { raiseDraft } from './drafts.ts';
import { changeDraft } from './edit.ts';

export const MAX_COMPOSERS = 3;

const isOpen = (p: Page, localId: string) => p.s.compose.composers.some((c) => c.localId === localId);

/** A composer for a new message, or for a reply, reply to all or forward of a reader message. */
export async function openComposer(p: Page, mode: ComposeMode, messageId?: string): Promise<void> {
  const s = p.s;
  const account = mode === 'compose' ? s.accounts.current : s.reader.detailFor?.account ?? null;
  if (!account || s.compose.composers.length >= MAX_COMPOSERS) return;
  if (mode === 'forward' && s.compose.preparing) return;
  if (mode === 'compose') {
    p.compose.added(emptyDraft(newLocalId(), account, 'compose'));
    return;
  }
  if (!readerShowsSelected(s) || !s.reader.detail || s.reader.detail.messages.length === 0) return;
  const detail = s.reader.detail;
  const msg = messageId !== undefined ? detail.messages.find((m) => m.id === messageId) : detail.messages[detail.messages.length - 1];
  if (!msg || msg.threadId !== detail.id) return;
  const quoted = quotedText(msg, (html) => p.sanitize.text(html));
  const d = emptyDraft(newLocalId(), account, mode);
  if (mode === 'reply' || mode === 'replyAll') {
    let rec;
    try { rec = replyRecipients(msg, account, mode === 'replyAll'); } catch (e) { p.fail(e); return; }
    const h = threadHeaders(msg);
    Object.assign(d, {
      to: rec.to, cc: rec.cc, subject: replySubject(msg.subject), html: p.sanitize.html(replyBody(msg, quoted)),
      threadId: detail.id || msg.threadId, inReplyToMessageId: h.inReplyTo, references: h.references,
    });
    p.compose.added(d);
    return;
  }
  Object.assign(d, { subject: forwardSubject(msg.subject), html: p.sanitize.html(forwardBody(msg, quoted)), threadId: null });
  await prepareForward(p, d, detail.id, msg.id);
}

async function prepareForward(p: Page, d: ComposerDraft, threadId: string, messageId: string): Promise<void> {
  const account = d.account;
  const still = stillCurrent(p, {
    account,
    also: () => readerShowsSelected(p.s) && p.s.selection.thread === threadId &&
      !!p.s.reader.detail?.messages.some((m) => m.id === messageId) && p.s.compose.composers.length < MAX_COMPOSERS,
  });
  const del = () => p.draftQueue.run(() => p.invoke('draft_delete', { account, localId: d.localId }));
  p.compose.preparing(true);
  try {
    const refs = await p.invoke('compose_forward_attachments', { account, localId: d.localId, messageId });
    if (!still()) { await del().catch(() => {}); return; }
    d.attachments = refs;
    await p.draftQueue.run(() => p.invoke('draft_save', { account, payload: p.payload(d) }));
    if (!still()) { await del().catch(() => {}); return; }
    raiseDraft(p, d);
    p.compose.added(d);
  } catch (e) {
    let text = withDetail('転送を準備できませんでした。', e);
    try { await del(); } catch { text += ' 添付の後片付けに失敗しました。アプリを再起動してください。'; }
    p.status.showBanner(text, errorKind(e));
  } finally {
    p.compose.preparing(false);
  }
}

/** A draft from the local drafts list. */
export function openLocalDraft(p: Page, d: ComposerDraft): void {
  if (isDiscarded(p.s, d) || d.account !== p.s.accounts.current) return;
  if (isOpen(p, d.localId)) { p.compose.activated(d.localId); return; }
  if (p.s.compose.composers.length >= MAX_COMPOSERS) {
    p.status.showBanner('作成画面は3つまでです。いずれかを閉じてから下書きを開いてください。');
    return;
  }
  p.compose.added(p.saves.get(d.localId) ?? d);
}

/** A restored draft (undone send, discarded failed operation). */
export function openRestoredDraft(p: Page, d: ComposerDraft): void {
  if (!p.accountCurrent(d.account) || isOpen(p, d.localId)) return;
  openLocalDraft(p, d);
}

/** A Gmail draft from the reader's "下書きを編集". */
export async function openRemoteDraft(p: Page, messageId: string): Promise<void> {
  const account = p.s.accounts.current;
  if (!account || p.s.compose.composers.length >= MAX_COMPOSERS || p.s.compose.preparing) return;
  p.compose.preparing(true);
  try {
    const row = await p.invoke('draft_open_remote', { account, messageId });
    if (!p.accountCurrent(account)) return;
    const d = draftFromRow(row, account);
    if (!d) throw new SentenceError('下書きを復元できませんでした');
    raiseDraft(p, d);
    openLocalDraft(p, d);
  } catch (e) {
    p.fail(e);
  } finally {
    p.compose.preparing(false);
  }
}

/** A "mailto:" link of a message body. */
export function openMailto(p: Page, link: string): void {
  const account = p.s.accounts.current;
  if (!account || p.s.compose.composers.length >= MAX_COMPOSERS) {
    p.status.showBanner('作成画面を閉じてからメールリンクを開いてください。');
    return;
  }
  let m;
  try { m = parseMailto(link); } catch (e) { p.fail(e); return; }
  const d: ComposerDraft = { ...emptyDraft(newLocalId(), account, 'compose'), ...m, html: p.sanitize.html(m.html) };
  p.compose.added(d);
  changeDraft(p, d);
}
