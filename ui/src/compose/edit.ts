// Changes, autosave, closing, discarding and sending of composers; their
// attachments and address suggestions.

import type { Participant } from '../commands.ts';
import { addRecipient, parseAddress } from '../lib/address.ts';
import type { ComposerDraft } from '../lib/drafts.ts';
import { errorKind, errorText, withDetail } from '../lib/errors.ts';
import { stillCurrent } from '../lib/stale.ts';
import { composerState, isDiscarded } from '../state/compose.ts';
import type { Page } from '../state/page.ts';
import type { RecipientField } from '../state/types.ts';
import { settleNotSent, showUndoBar } from '../shell/status.ts';
import { raiseDraft } from './drafts.ts';
import { recordSend } from '../mailbox/queued.ts';

const SAVE_FAILED = '下書きを保存できませんでした。下書きを開いて再試行してください。';

const composerOf = (p: Page, localId: string) => p.s.compose.composers.find((c) => c.localId === localId);

/** Every change: the composer shows it and, unless discarded or sending, its save is scheduled. */
export function changeDraft(p: Page, d: ComposerDraft): void {
  p.compose.changed(d);
  if (isDiscarded(p.s, d) || composerState(p.s.compose, d.localId).sending) return;
  p.saves.schedule(d);
  raiseDraft(p, d);
}

/** Closes a composer (not while sending); a pending save is made at once. */
export function closeComposer(p: Page, localId: string): void {
  if (composerState(p.s.compose, localId).sending || !composerOf(p, localId)) return;
  if (p.saves.has(localId)) {
    p.saves.save(localId).catch((e) => p.status.showBanner(withDetail(SAVE_FAILED, e), errorKind(e)));
  }
  p.compose.removed(localId);
}

/** After an account change: flush, then close every composer. */
export async function closeAllComposers(p: Page): Promise<void> {
  try {
    await p.saves.flush();
  } catch (e) {
    p.status.showBanner(withDetail('下書きを保存できませんでした。', e), errorKind(e));
  }
  p.compose.allClosed();
}

export function activate(p: Page, localId: string): void {
  if (p.s.compose.active !== localId) p.compose.activated(localId);
}

// ---- recipients ----

const INPUT: Record<RecipientField, 'toInput' | 'ccInput' | 'bccInput'> = { to: 'toInput', cc: 'ccInput', bcc: 'bccInput' };

/** Turns the typed text of a field into a recipient; an invalid text stays typed. */
export function commitTyped(p: Page, localId: string, field: RecipientField, chosen?: Participant): void {
  const d = composerOf(p, localId);
  if (!d) return;
  const text = chosen ? chosen.email : d[INPUT[field]];
  const r = parseAddress(text, chosen?.name);
  if (!r) return;
  changeDraft(p, { ...d, [field]: addRecipient(d[field], r), [INPUT[field]]: '' });
  if (chosen) p.compose.closeSuggestions();
}

export function removeRecipient(p: Page, localId: string, field: RecipientField, index: number): void {
  const d = composerOf(p, localId);
  if (!d) return;
  changeDraft(p, { ...d, [field]: d[field].filter((_, i) => i !== index) });
}

export async function suggest(p: Page, localId: string, field: RecipientField, text: string): Promise<void> {
  const account = p.s.accounts.current;
  if (p.s.compose.active !== localId || !account) return;
  if (!text.trim()) { p.compose.closeSuggestions(); return; }
  const t = p.lanes.start('contacts', `${account}:${localId}:${text}`);
  const asked = { localId, field };
  const shown = p.s.compose.suggestions;
  p.compose.showSuggestions({ ...asked, items: shown?.localId === localId && shown.field === field ? shown.items : [] });
  const still = stillCurrent(p, {
    token: t, account,
    also: () => p.s.compose.active === localId && p.s.compose.suggestions?.localId === localId && p.s.compose.suggestions.field === field,
  });
  try {
    const items = await p.invoke('contacts_suggest', { account, query: text });
    if (still()) p.compose.showSuggestions({ ...asked, items });
  } catch {
    if (still()) p.compose.closeSuggestions();
  }
}

// ---- attachments ----

export async function pickAttachments(p: Page, localId: string): Promise<void> {
  const d = composerOf(p, localId);
  if (!d || composerState(p.s.compose, localId).sending || composerState(p.s.compose, localId).picking) return;
  p.compose.pickStarted(localId);
  try {
    const refs = await p.invoke('compose_pick_attachments', { account: d.account, localId });
    const now = composerOf(p, localId);
    if (!now || composerState(p.s.compose, localId).sending || refs.length === 0) return;
    changeDraft(p, { ...now, attachments: [...now.attachments, ...refs] });
  } catch (e) {
    p.compose.pickFailed(localId, errorText(e));
  } finally {
    p.compose.pickEnded(localId);
  }
}

export function removeAttachment(p: Page, localId: string, index: number): void {
  const d = composerOf(p, localId);
  if (d) changeDraft(p, { ...d, attachments: d.attachments.filter((_, i) => i !== index) });
}

// ---- discard ----

export function askDiscard(p: Page, d: ComposerDraft): void {
  if (composerState(p.s.compose, d.localId).sending || p.s.compose.discard) return;
  p.compose.discardAsked(d);
}

export async function confirmDiscard(p: Page): Promise<void> {
  const dlg = p.s.compose.discard;
  if (!dlg || dlg.busy) return;
  const d = dlg.draft;
  p.saves.cancel(d.localId);
  p.compose.discardStarted(d);
  try {
    await p.draftQueue.run(() => p.invoke('draft_delete', { account: d.account, localId: d.localId }));
    p.saves.drop(d.localId);
    p.compose.discarded(d);
    settleNotSent(p, d.account, d.localId);
  } catch (e) {
    p.compose.discardFailed(d, withDetail('下書きは残っています。', e));
  } finally {
    p.compose.discardEnded(d);
  }
}

export function cancelDiscard(p: Page): void {
  const dlg = p.s.compose.discard;
  if (!dlg || dlg.busy) return;
  p.compose.discardClosed();
  const pending = p.saves.get(dlg.draft.localId);
  if (pending) p.saves.schedule(pending);
}

// ---- send ----

/** The send does not start: the composer comes to the front with the reason in the banner. */
function refuse(p: Page, localId: string, reason: string): void {
  p.batch(() => { p.compose.activated(localId); p.status.showBanner(reason); });
}

export async function sendComposer(p: Page, localId: string): Promise<void> {
  const d = composerOf(p, localId);
  if (!d || composerState(p.s.compose, localId).composing || composerState(p.s.compose, localId).sending) return;
  let v: ComposerDraft = { ...d };
  for (const field of ['to', 'cc', 'bcc'] as const) {
    const typed = v[INPUT[field]].trim();
    if (!typed) continue;
    const r = parseAddress(typed);
    if (!r) {
      refuse(p, localId, `「${typed}」は有効なメールアドレスではありません。`);
      return;
    }
    v = { ...v, [field]: addRecipient(v[field], r), [INPUT[field]]: '' };
  }
  if (v.to.length === 0) {
    refuse(p, localId, '宛先を入力してください。');
    return;
  }
  p.saves.drop(localId);
  p.batch(() => { p.compose.sendStarted(v); p.status.clearBanner(); });
  let sent = false;
  try {
    const r = await p.draftQueue.run(() => p.invoke('compose_send', { account: v.account, payload: p.payload(v) }));
    sent = true;
    p.compose.sendEnded(localId);
    p.compose.draftDropped(localId);
    p.compose.removed(localId);
    recordSend(p, v, r);
    showUndoBar(p, v.account, r, '送信しました', v);
    settleNotSent(p, v.account, localId);
  } catch (e) {
    p.batch(() => { p.compose.sendEnded(localId); p.fail(e); });
    const now = composerOf(p, localId);
    if (now) changeDraft(p, now);
  } finally {
    if (!sent) p.compose.sendEnded(localId);
  }
}

/** The page command send: the active composer, else the last opened. */
export function sendActive(p: Page): void {
  const s = p.s;
  const id = s.compose.active ?? s.compose.composers[s.compose.composers.length - 1]?.localId;
  if (id && !composerState(s.compose, id).sending) void sendComposer(p, id);
}
