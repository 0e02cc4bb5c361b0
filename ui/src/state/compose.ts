// The compose slice's changes: the composers, their sends, attachments and
// suggestions, the local drafts list and the discarding of drafts.

import { draftKey, type ComposerDraft } from '../lib/drafts.ts';
import type { Frozen, SliceSet } from './store.ts';
import { IDLE_COMPOSER, type ComposerState, type ComposeSlice, type PageState } from './types.ts';

type Suggestions = NonNullable<ComposeSlice['suggestions']>;

const without = (list: string[], id: string) => list.filter((x) => x !== id);
const withKey = (keys: ReadonlySet<string>, key: string) => new Set([...keys, key]);

/** The composer's state; idle when nothing was recorded of it. */
export function composerState(c: Pick<ComposeSlice, 'states'>, localId: string): ComposerState {
  return c.states[localId] ?? IDLE_COMPOSER;
}

/** The states with the composer's changed as `change` says. */
function withState(s: PageState, localId: string, change: Partial<ComposerState>): Pick<ComposeSlice, 'states'> {
  const c = s.compose;
  return { states: { ...c.states, [localId]: { ...composerState(c, localId), ...change } } };
}

/** True when the draft was discarded here or is being discarded. */
export function isDiscarded(s: Frozen<PageState>, d: { account: string; localId: string }): boolean {
  const k = draftKey(d.account, d.localId);
  return s.compose.discarded.has(k) || s.compose.discarding.has(k);
}

/** A composer gone; the one before it (else after it) becomes active in its place. */
function removal(s: PageState, localId: string): Partial<ComposeSlice> {
  const c = s.compose;
  const i = c.composers.findIndex((x) => x.localId === localId);
  if (i < 0) return {};
  let active = c.active;
  if (active === localId) active = (c.composers[i - 1] ?? c.composers[i + 1])?.localId ?? null;
  const suggestions = c.suggestions?.localId === localId ? null : c.suggestions;
  return { composers: c.composers.filter((x) => x.localId !== localId), active, suggestions };
}

export function composeActions(set: SliceSet<PageState, 'compose'>) {
  return {
    /** A new composer, active. */
    added: (d: ComposerDraft) => set((s) => ({ composers: [...s.compose.composers, d], active: d.localId, suggestions: null })),
    /** A composer's new state; its saved mark goes until the next save. */
    changed: (d: ComposerDraft) => set((s) => ({
      composers: s.compose.composers.map((c) => (c.localId === d.localId ? d : c)), ...withState(s, d.localId, { savedAt: null }),
    })),
    saved: (localId: string, at: number) => set((s) => withState(s, localId, { savedAt: at })),
    removed: (localId: string) => set((s) => removal(s, localId)),
    allClosed: () => set({ composers: [], active: null, suggestions: null, discard: null }),
    activated: (localId: string) => set({ active: localId }),
    composing: (localId: string, on: boolean) => set((s) => withState(s, localId, { composing: on })),
    /** A forward's attachments or a remote draft are being fetched. */
    preparing: (preparing: boolean) => set({ preparing }),
    showSuggestions: (suggestions: Suggestions) => set({ suggestions }),
    closeSuggestions: () => set({ suggestions: null }),
    pickStarted: (localId: string) => set((s) => withState(s, localId, { picking: true, error: '' })),
    pickFailed: (localId: string, error: string) => set((s) => withState(s, localId, { error })),
    pickEnded: (localId: string) => set((s) => withState(s, localId, { picking: false })),
    /** The composer shows `d` as it is sent. */
    sendStarted: (d: ComposerDraft) => set((s) => ({
      composers: s.compose.composers.map((x) => (x.localId === d.localId ? d : x)), ...withState(s, d.localId, { sending: true }),
    })),
    sendEnded: (localId: string) => set((s) => withState(s, localId, { sending: false })),
    draftsListed: (localDrafts: ComposerDraft[], notSent: string[] = []) => set({ localDrafts, notSent }),
    /** The failed send of that draft was settled (edited, sent again, deleted). */
    notSentSettled: (localId: string) => set((s) => ({ notSent: without(s.compose.notSent, localId) })),
    /** On top of the local drafts list. */
    draftRaised: (d: ComposerDraft) => set((s) => ({ localDrafts: [d, ...s.compose.localDrafts.filter((x) => x.localId !== d.localId)] })),
    draftDropped: (localId: string) => set((s) => ({ localDrafts: s.compose.localDrafts.filter((x) => x.localId !== localId) })),
    discardAsked: (draft: ComposerDraft) => set({ discard: { draft, busy: false, error: '' } }),
    /** The dialog waits while the draft is deleted; its saves are skipped from now on. */
    discardStarted: (draft: ComposerDraft) => set((s) => ({
      discard: { draft, busy: true, error: '' }, discarding: withKey(s.compose.discarding, draftKey(draft.account, draft.localId)),
    })),
    /** Deleted: the draft leaves its composer and the drafts list for good. */
    discarded: (d: ComposerDraft) => set((s) => ({
      discarded: withKey(s.compose.discarded, draftKey(d.account, d.localId)),
      localDrafts: s.compose.localDrafts.filter((x) => x.localId !== d.localId),
      ...removal(s, d.localId),
      discard: null,
    })),
    discardFailed: (draft: ComposerDraft, error: string) => set({ discard: { draft, busy: false, error } }),
    discardEnded: (d: ComposerDraft) => set((s) => {
      const discarding = new Set(s.compose.discarding);
      discarding.delete(draftKey(d.account, d.localId));
      return { discarding };
    }),
    discardClosed: () => set({ discard: null }),
  };
}
