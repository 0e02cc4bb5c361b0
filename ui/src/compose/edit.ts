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
const closeSuggestions = (p: Page) => p.set({ compose: { suggestions: null } });
const composerOf = (p: Page, localId: string) => p.s.compose.composers.find((c) => c.localId === localId);

/** Every change: the composer shows it and, unless discarded or sending, its save is scheduled. */
export function changeDraft(p: Page, d: ComposerDraft): void {
  p.set((s) => {
    const savedAt = { ...s.compose.savedAt };
    delete savedAt[d.localId];
    return { compose: { composers: s.compose.composers.map((c) => (c.localId === d.localId ? d : c)), savedAt } };
  });
  if (p.isDiscarded(d) || p.s.compose.sending.includes(d.localId)) return;
  p.saves.schedule(d);
  raiseDraft(p, d);
}

function removeComposer(p: Page, localId: string): void {
  p.set((s) => {
    const i = s.compose.composers.findIndex((c) => c.localId === localId);
    if (i < 0) return {};
    const composers = s.compose.composers.filter((c) => c.localId !== localId);
    let active = s.compose.active;
    if (active === localId) active = (s.compose.composers[i - 1] ?? s.compose.composers[i + 1])?.localId ?? null;
    const suggestions = s.compose.suggestions?.localId === localId ? null : s.compose.suggestions;
    return { compose: { composers, active, suggestions } };
  });
}

/** Closes a composer (not while sending); a pending save is made at once. */
export function closeComposer(p: Page, localId: string): void {
  if (p.s.compose.sending.includes(localId) || !composerOf(p, localId)) return;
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
  p.set({ compose: { composers: [], active: null, suggestions: null, discard: null } });
}

export function activate(p: Page, localId: string): void {
  if (p.s.compose.active !== localId) p.set({ compose: { active: localId } });
}

export function setComposing(p: Page, localId: string, on: boolean): void {
  p.set(({ compose: { composing } }) => ({ compose: { composing: on ? [...without(composing, localId), localId] : without(composing, localId) } }));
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
  if (chosen) closeSuggestions(p);
}

export function removeRecipient(p: Page, localId: string, field: RecipientField, index: number): void {
  const d = composerOf(p, localId);
  if (!d) return;
  changeDraft(p, { ...d, [field]: d[field].filter((_, i) => i !== index) });
}

export async function suggest(p: Page, localId: string, field: RecipientField, text: string): Promise<void> {
  const account = p.s.accounts.current;
  if (p.s.compose.active !== localId || !account) return;
  if (!text.trim()) { closeSuggestions(p); return; }
  const t = p.lanes.start('contacts', `${account}:${localId}:${text}`);
  const asked = { localId, field };
  const shown = p.s.compose.suggestions;
  p.set({ compose: { suggestions: { ...asked, items: shown?.localId === localId && shown.field === field ? shown.items : [] } } });
  const still = stillCurrent(p, {
    token: t, account,
    also: () => p.s.compose.active === localId && p.s.compose.suggestions?.localId === localId && p.s.compose.suggestions.field === field,
  });
  try {
    const items = await p.invoke('contacts_suggest', { account, query: text });
    if (still()) p.set({ compose: { suggestions: { ...asked, items } } });
  } catch {
    if (still()) closeSuggestions(p);
  }
}

// ---- attachments ----

export async function pickAttachments(p: Page, localId: string): Promise<void> {
  const d = composerOf(p, localId);
  if (!d || p.s.compose.sending.includes(localId) || p.s.compose.picking.includes(localId)) return;
  p.set((s) => ({ compose: { picking: [...s.compose.picking, localId], errors: { ...s.compose.errors, [localId]: '' } } }));
  try {
    const refs = await p.invoke('compose_pick_attachments', { account: d.account, localId });
    const now = composerOf(p, localId);
    if (!now || p.s.compose.sending.includes(localId) || refs.length === 0) return;
    changeDraft(p, { ...now, attachments: [...now.attachments, ...refs] });
  } catch (e) {
    p.set((s) => ({ compose: { errors: { ...s.compose.errors, [localId]: errorText(e) } } }));
  } finally {
    p.set((s) => ({ compose: { picking: without(s.compose.picking, localId) } }));
  }
}

export function removeAttachment(p: Page, localId: string, index: number): void {
  const d = composerOf(p, localId);
  if (d) changeDraft(p, { ...d, attachments: d.attachments.filter((_, i) => i !== index) });
}

// ---- discard ----

export function askDiscard(p: Page, d: ComposerDraft): void {
  if (p.s.compose.sending.includes(d.localId) || p.s.compose.discard) return;
  p.set({ compose: { discard: { draft: d, busy: false, error: '' } } });
}

export async function confirmDiscard(p: Page): Promise<void> {
  const dlg = p.s.compose.discard;
  if (!dlg || dlg.busy) return;
  const d = dlg.draft;
  const key = draftKey(d.account, d.localId);
  p.set({ compose: { discard: { ...dlg, busy: true, error: '' } } });
  p.saves.cancel(d.localId);
  p.discarding.add(key);
  try {
    await p.draftQueue.run(() => p.invoke('draft_delete', { account: d.account, localId: d.localId }));
    p.discarded.add(key);
    p.saves.drop(d.localId);
    dropLocalDraft(p, d.localId);
    removeComposer(p, d.localId);
    p.set({ compose: { discard: null } });
  } catch (e) {
    p.set({ compose: { discard: { draft: d, busy: false, error: '下書きは残っています。' + errorDetail(e) } } });
  } finally {
    p.discarding.delete(key);
  }
}

export function cancelDiscard(p: Page): void {
  const dlg = p.s.compose.discard;
  if (!dlg || dlg.busy) return;
  p.set({ compose: { discard: null } });
  const pending = p.saves.get(dlg.draft.localId);
  if (pending) p.saves.schedule(pending);
}

// ---- send ----

export async function sendComposer(p: Page, localId: string): Promise<void> {
  const d = composerOf(p, localId);
  if (!d || p.s.compose.composing.includes(localId) || p.s.compose.sending.includes(localId)) return;
  let v: ComposerDraft = { ...d };
  for (const field of ['to', 'cc', 'bcc'] as const) {
    const typed = v[INPUT[field]].trim();
    if (!typed) continue;
    const r = parseAddress(typed);
    if (!r) {
      p.set({ compose: { active: localId }, status: { banner: `「${typed}」は有効なメールアドレスではありません。` } });
      return;
    }
    v = { ...v, [field]: addRecipient(v[field], r), [INPUT[field]]: '' };
  }
  if (v.to.length === 0) {
    p.set({ compose: { active: localId }, status: { banner: '宛先を入力してください。' } });
    return;
  }
  p.saves.drop(localId);
  p.set(({ compose: c }) => ({
    compose: { composers: c.composers.map((x) => (x.localId === localId ? v : x)), sending: [...c.sending, localId] },
    status: { banner: '' },
  }));
  let sent = false;
  try {
    const r = await p.draftQueue.run(() => p.invoke('compose_send', { account: v.account, payload: p.payload(v) }));
    sent = true;
    p.set((s) => ({ compose: { sending: without(s.compose.sending, localId) } }));
    dropLocalDraft(p, localId);
    removeComposer(p, localId);
    recordSend(p, v, r);
    showUndoBar(p, v.account, r, '送信しました', v);
  } catch (e) {
    p.set((s) => ({ compose: { sending: without(s.compose.sending, localId) }, status: { banner: errorText(e) } }));
    const now = composerOf(p, localId);
    if (now) changeDraft(p, now);
  } finally {
    if (!sent) p.set((s) => ({ compose: { sending: without(s.compose.sending, localId) } }));
  }
}

/** The page command send: the active composer, else the last opened. */
export function sendActive(p: Page): void {
  const s = p.s;
  const id = s.compose.active ?? s.compose.composers[s.compose.composers.length - 1]?.localId;
  if (id && !s.compose.sending.includes(id)) void sendComposer(p, id);
}
