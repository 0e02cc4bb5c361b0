// The list slice's changes: the labels, the rows and their loading, the
// unread filter and the sends queued from this page.

import type { LabelRow, ThreadCursor, ThreadSummary } from '../commands.ts';
import { relabel } from '../lib/rows.ts';
import type { SliceSet } from './store.ts';
import type { PageState, QueuedSend } from './types.ts';

/** Rows the list shows, with the cursor after them; the labels and the label when asked with them; 'idle' ends a load. */
export interface ShownRows {
  threads: readonly ThreadSummary[];
  cursor: ThreadCursor | null;
  labels?: LabelRow[];
  label?: string;
  phase?: 'idle';
}

export const sameSend = (q: QueuedSend, account: string, opId: number) => q.account === account && q.opId === opId;

export function listActions(set: SliceSet<PageState, 'list'>) {
  return {
    loading: () => set({ phase: 'loading' }),
    paging: () => set({ phase: 'paging' }),
    idle: () => set({ phase: 'idle' }),
    /** A label begins to load: its rows and cursor gone. */
    opening: (label: string) =>
      set((s) => ({ phase: 'loading', label, exhausted: false, threads: [], cursor: null, opened: s.list.opened + 1 })),
    shown: (rows: ShownRows) => set(rows),
    /** The labels read again for their unread counts; the rows stay. */
    counted: (labels: LabelRow[]) => set({ labels }),
    /** A search's answer: a new list, without a cursor, and any load it made stale ended. */
    found: (threads: ThreadSummary[]) =>
      set((s) => ({ threads, cursor: null, phase: 'idle', opened: s.list.opened + 1 })),
    /** The next page's new rows after the loaded ones. */
    appended: (threads: ThreadSummary[], cursor: ThreadCursor | null) =>
      set((s) => ({ threads: [...s.list.threads, ...threads], cursor })),
    /** Rows an applied change took out of the label shown, before the reload. */
    left: (ids: ReadonlySet<string>) => set((s) => ({ threads: s.list.threads.filter((r) => !ids.has(r.id)) })),
    cursorMoved: (cursor: ThreadCursor | null) => set({ cursor }),
    exhausted: () => set({ exhausted: true }),
    /** No account is left. */
    emptied: () => set({ phase: 'idle', threads: [], labels: [] }),
    filterUnread: (unreadOnly: boolean) => set({ unreadOnly }),
    /** Labels the store has added to and removed from these threads (an action applied, a thread opened unread), before the reload. */
    relabelled: (ids: ReadonlySet<string>, add: readonly string[], remove: readonly string[]) => set((s) => ({
      threads: s.list.threads.map((r) => (ids.has(r.id) ? relabel(r, add, remove) : r)),
    })),
    sendQueued: (entry: QueuedSend) => set((s) => ({ queued: [...s.list.queued, entry] })),
    sendGone: (account: string, opId: number) =>
      set((s) => ({ queued: s.list.queued.filter((q) => !sameSend(q, account, opId)) })),
    /** "op-failed" for a send, or null after a retry. */
    sendFailed: (account: string, opId: number, error: string | null) =>
      set((s) => ({ queued: s.list.queued.map((q) => (sameSend(q, account, opId) ? { ...q, error } : q)) })),
  };
}
