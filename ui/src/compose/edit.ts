// Changes, autosave, closing, discarding and sending of composers; their
// attachments and address suggestions.

import type { Participant } from '../commands.ts';
import { addRecipient, parseAddress } from '../lib/address.ts';
import { draftKey, type ComposerDraft } from '../lib/drafts.ts';
import { errorDetail, errorText } from '../lib/errors.ts';
import { stillCurrent } from '../lib/stale.ts';
import type { Page } from '../state/page.ts';
import type { RecipientField } from '../state/types.ts';
import { showUndoBar } from '../shell/status.ts';
import { dropLocalDraft, raiseDraft } from './drafts.ts';
import { recordSend } from '../mailbox/queued.ts';

const SAVE_FAILED = '下書きを保存できませんでした。下書きを開いて再試行してください。';

const without = (list: string[], id: string) => list.filter((x) => x !== id);
const composerOf = (p: Page, localId: string) => p.s.composers.find((c) => c.localId === localId);

/** Every change: the composer shows it and, unless discarded or sending, its save is scheduled. */
export function changeDraft(p: Page, d: ComposerDraft): void {
  p.set((s) => {
    const savedAt = { ...s.savedAt };
    delete savedAt[d.localId];
    return { composers: s.composers.map((c) => (c.localId === d.localId ? d : c)), savedAt };
  });
  if (p.isDiscarded(d) || p.s.sending.includes(d.localId)) return;
  p.saves.schedule(d);
  raiseDraft(p, d);
}

function removeComposer(p: Page, localId: string): void {
  p.set((s) => {
    const i = s.composers.findIndex((c) => c.localId === localId);
    if (i < 0) return {};
    const composers = s.composers.filter((c) => c.localId !== localId);
    let active = s.active;
    if (active === localId) active = (s.composers[i - 1] ?? s.composers[i + 1])?.localId ?? null;
    const suggestions = s.suggestions?.localId === localId ? null : s.suggestions;
    return { composers, active, suggestions };
  });
}

/** Closes a composer (not while sending); a pending save is made at once. */
export function closeComposer(p: Page, localId: string): void {
  if (p.s.sending.includes(localId) || !composerOf(p, localId)) return;
  if (p.saves.has(localId)) {
    p.saves.save(localId).catch((e) => p.setBanner(SAVE_FAILED + errorDetail(e)));
  }
  removeComposer(p, localId);
}

/** After an account change: flush, then close every composer. */
export async function closeAllComposers(p: Page): Promise<void> {
  try {
    await p.saves.flush();
  } catch (e) {
    p.setBanner('下書きを保存できませんでした。' + errorDetail(e));
  }
  p.set({ composers: [], active: null, suggestions: null, discard: null });
}

export function activate(p: Page, localId: string): void {
  if (p.s.active !== localId) p.set({ active: localId });
}

export function setComposing(p: Page, localId: string, on: boolean): void {
  p.set((s) => ({ composing: on ? [...without(s.composing, localId), localId] : without(s.composing, localId) }));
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
  if (chosen) p.set({ suggestions: null });
}

export function removeRecipient(p: Page, localId: string, field: RecipientField, index: number): void {
  const d = composerOf(p, localId);
  if (!d) return;
  changeDraft(p, { ...d, [field]: d[field].filter((_, i) => i !== index) });
}

export async function suggest(p: Page, localId: string, field: RecipientField, text: string): Promise<void> {
  const account = p.s.account;
  if (p.s.active !== localId || !account) return;
  if (!text.trim()) { p.set({ suggestions: null }); return; }
  const t = p.lanes.start('contacts', `${account}:${localId}:${text}`);
  const asked = { localId, field };
  p.set({ suggestions: { ...asked, items: p.s.suggestions?.localId === localId && p.s.suggestions.field === field ? p.s.suggestions.items : [] } });
  const still = stillCurrent(p, {
    token: t, account,
    also: () => p.s.active === localId && p.s.suggestions?.localId === localId && p.s.suggestions.field === field,
  });
  try {
    const items = await p.invoke('contacts_suggest', { account, query: text });
    if (still()) p.set({ suggestions: { ...asked, items } });
  } catch {
    if (still()) p.set({ suggestions: null });
  }
}

// ---- attachments ----

export async function pickAttachments(p: Page, localId: string): Promise<void> {
  const d = composerOf(p, localId);
  if (!d || p.s.sending.includes(localId) || p.s.picking.includes(localId)) return;
  p.set((s) => ({ picking: [...s.picking, localId], composerErrors: { ...s.composerErrors, [localId]: '' } }));
  try {
    const refs = await p.invoke('compose_pick_attachments', { account: d.account, localId });
    const now = composerOf(p, localId);
    if (!now || p.s.sending.includes(localId) || refs.length === 0) return;
    changeDraft(p, { ...now, attachments: [...now.attachments, ...refs] });
  } catch (e) {
    p.set((s) => ({ composerErrors: { ...s.composerErrors, [localId]: errorText(e) } }));
  } finally {
    p.set((s) => ({ picking: without(s.picking, localId) }));
  }
}

export function removeAttachment(p: Page, localId: string, index: number): void {
  const d = composerOf(p, localId);
  if (d) changeDraft(p, { ...d, attachments: d.attachments.filter((_, i) => i !== index) });
}

// ---- discard ----

export function askDiscard(p: Page, d: ComposerDraft): void {
  if (p.s.sending.includes(d.localId) || p.s.discard) return;
  p.set({ discard: { draft: d, busy: false, error: '' } });
}

export async function confirmDiscard(p: Page): Promise<void> {
  const dlg = p.s.discard;
  if (!dlg || dlg.busy) return;
  const d = dlg.draft;
  const key = draftKey(d.account, d.localId);
  p.set({ discard: { ...dlg, busy: true, error: '' } });
  p.saves.cancel(d.localId);
  p.discarding.add(key);
  try {
    await p.draftQueue.run(() => p.invoke('draft_delete', { account: d.account, localId: d.localId }));
    p.discarded.add(key);
    p.saves.drop(d.localId);
    dropLocalDraft(p, d.localId);
    removeComposer(p, d.localId);
    p.set({ discard: null });
  } catch (e) {
    p.set({ discard: { draft: d, busy: false, error: '下書きは残っています。' + errorDetail(e) } });
  } finally {
    p.discarding.delete(key);
  }
}

export function cancelDiscard(p: Page): void {
  const dlg = p.s.discard;
  if (!dlg || dlg.busy) return;
  p.set({ discard: null });
  const pending = p.saves.get(dlg.draft.localId);
  if (pending) p.saves.schedule(pending);
}

// ---- send ----

export async function sendComposer(p: Page, localId: string): Promise<void> {
  const d = composerOf(p, localId);
  if (!d || p.s.composing.includes(localId) || p.s.sending.includes(localId)) return;
  let v: ComposerDraft = { ...d };
  for (const field of ['to', 'cc', 'bcc'] as const) {
    const typed = v[INPUT[field]].trim();
    if (!typed) continue;
    const r = parseAddress(typed);
    if (!r) {
      p.set({ active: localId, banner: `「${typed}」は有効なメールアドレスではありません。` });
      return;
    }
    v = { ...v, [field]: addRecipient(v[field], r), [INPUT[field]]: '' };
  }
  if (v.to.length === 0) {
    p.set({ active: localId, banner: '宛先を入力してください。' });
    return;
  }
  p.saves.drop(localId);
  p.set((s) => ({
    composers: s.composers.map((c) => (c.localId === localId ? v : c)),
    sending: [...s.sending, localId],
    banner: '',
  }));
  let sent = false;
  try {
    const r = await p.draftQueue.run(() => p.invoke('compose_send', { account: v.account, payload: p.payload(v) }));
    sent = true;
    p.set((s) => ({ sending: without(s.sending, localId) }));
    dropLocalDraft(p, localId);
    removeComposer(p, localId);
    recordSend(p, v, r);
    showUndoBar(p, v.account, r, '送信しました', v);
  } catch (e) {
    p.set((s) => ({ sending: without(s.sending, localId), banner: errorText(e) }));
    const now = composerOf(p, localId);
    if (now) changeDraft(p, now);
  } finally {
    if (!sent) p.set((s) => ({ sending: without(s.sending, localId) }));
  }
}

/** The page command send: the active composer, else the last opened. */
export function sendActive(p: Page): void {
  const s = p.s;
  const id = s.active ?? s.composers[s.composers.length - 1]?.localId;
  if (id && !s.sending.includes(id)) void sendComposer(p, id);
}
