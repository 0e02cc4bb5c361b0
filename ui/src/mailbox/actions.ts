// Mailbox actions and whom they act on.

import type { EnqueueResult } from '../commands.ts';
import { isCategory } from '../lib/labels.ts';
import { undoText, type ActionKind } from '../lib/undo.ts';
import type { Page } from '../state/page.ts';
import { readerShowsSelected } from '../state/selection.ts';
import { showUndoBar } from '../shell/status.ts';
import { closeReader } from '../reader/thread.ts';
import { countChange, moveCounts, type Relabel } from './counts.ts';
import { reloadList } from './refresh.ts';

export type Action = 'archive' | 'trash' | 'read' | 'unread' | 'toggleRead' | 'star' | 'spam' | 'notSpam';
export type Source = { from: 'row'; id: string } | { from: 'reader' } | { from: 'keys' };

export function targetsOf(p: Page, source: Source): string[] {
  const s = p.s;
  if (source.from === 'row') return [source.id];
  if (source.from === 'reader') return readerShowsSelected(s) ? [s.selection.thread!] : [];
  if (s.selection.checked.length > 0) return [...s.selection.checked];
  return s.selection.thread !== null ? [s.selection.thread] : [];
}

/** Labels of a target: the open thread by the reader's labels, others by their rows. */
export function labelsOf(p: Page, id: string): readonly string[] {
  const s = p.s;
  if (readerShowsSelected(s) && s.selection.thread === id && s.reader.detail) return s.reader.detail.labels;
  return s.list.threads.find((r) => r.id === id)?.labels ?? [];
}

function starredOf(p: Page, id: string): boolean {
  const s = p.s;
  if (readerShowsSelected(s) && s.selection.thread === id && s.reader.detail) return s.reader.detail.labels.includes('STARRED');
  return s.list.threads.find((r) => r.id === id)?.isStarred ?? false;
}

// What an action shows of its labels: none for trash, untrash and spam (the
// rows wait for their reload), but the counts move by what the store applies.
const UNKNOWN: Relabel = { add: [], remove: [] };
const TRASHED: Relabel = { add: ['TRASH'], remove: ['INBOX'] };
const UNTRASHED: Relabel = { add: ['INBOX'], remove: ['TRASH'] };
const SPAMMED: Relabel = { add: ['SPAM'], remove: ['INBOX'] };

// What an applied change did to the rows is shown at once, so a long list
// need not wait for its reload: rows it takes out of the label shown (its
// label removed, or the inbox under a category tab) leave the list, others
// show the labels added and removed. The reload still keeps as many rows as
// were loaded. Returns that count.
function showApplied(p: Page, ids: string[], change: Relabel): number {
  const s = p.s;
  const loaded = s.list.threads.length;
  const label = s.list.label;
  const rows = new Set(ids);
  if (!s.search.active && (change.remove.includes(label) || (isCategory(label) && change.remove.includes('INBOX')))) {
    p.list.left(rows);
    if (s.selection.thread !== null && rows.has(s.selection.thread)) closeReader(p);
  } else if (change.add.length > 0 || change.remove.length > 0) {
    p.list.relabelled(rows, change.add, change.remove);
  }
  return loaded;
}

// `counted`: the labels the store applies, for the unread counts.
async function enqueue(p: Page, ids: string[], kind: ActionKind, call: (account: string) => Promise<EnqueueResult>,
  change: Relabel = UNKNOWN, counted: Relabel = change) {
  const account = p.s.accounts.current;
  if (!account || ids.length === 0) return;
  p.status.clearBanner();
  try {
    const r = await call(account);
    if (!p.accountCurrent(account)) return;
    // The counts, the bar and the rows change in one render, painted before the reload.
    const counts = r.deduplicated ? null : countChange(p, account, ids, counted);
    let loaded = 0;
    p.batch(() => {
      moveCounts(p, counts);
      showUndoBar(p, account, r, undoText(kind, ids.length), null, ids, counts);
      p.selection.clearChecked();
      loaded = showApplied(p, ids, change);
    });
    await reloadList(p, { threads: ids }, loaded, true);
  } catch (e) {
    if (p.accountCurrent(account)) p.fail(e);
  }
}

const modify = (p: Page, ids: string[], kind: ActionKind, add: string[], remove: string[]) =>
  enqueue(p, ids, kind, (account) => p.invoke('thread_modify', { account, threadIds: ids, add, remove }), { add, remove });

export function runAction(p: Page, action: Action, source: Source): Promise<void> {
  const ids = targetsOf(p, source);
  if (ids.length === 0) return Promise.resolve();
  switch (action) {
    case 'archive':
      return modify(p, ids, 'archive', [], ['INBOX']);
    case 'trash': {
      const allTrash = ids.every((id) => labelsOf(p, id).includes('TRASH'));
      if (!allTrash) return enqueue(p, ids, 'trash', (account) => p.invoke('thread_trash', { account, threadIds: ids }), UNKNOWN, TRASHED);
      // Gmail's untrash would put a thread that was spam back into spam:
      // restored from the trash, it comes back to the inbox.
      if (ids.some((id) => labelsOf(p, id).includes('SPAM'))) return modify(p, ids, 'untrash', ['INBOX'], ['TRASH', 'SPAM']);
      return enqueue(p, ids, 'untrash', (account) => p.invoke('thread_untrash', { account, threadIds: ids }), UNKNOWN, UNTRASHED);
    }
    case 'read':
      return enqueue(p, ids, 'read', (account) => p.invoke('thread_mark_read', { account, threadIds: ids }), { add: [], remove: ['UNREAD'] });
    case 'unread':
      return modify(p, ids, 'unread', ['UNREAD'], []);
    case 'toggleRead': {
      const unread = p.s.list.threads.find((r) => r.id === ids[0])?.isUnread ?? false;
      return unread
        ? modify(p, ids, 'read', [], ['UNREAD'])
        : modify(p, ids, 'unread', ['UNREAD'], []);
    }
    case 'star': {
      const all = ids.every((id) => starredOf(p, id));
      return all
        ? modify(p, ids, 'unstar', [], ['STARRED'])
        : modify(p, ids, 'star', ['STARRED'], []);
    }
    case 'spam':
      return enqueue(p, ids, 'spam', (account) => p.invoke('thread_mark_spam', { account, threadIds: ids }), UNKNOWN, SPAMMED);
    case 'notSpam':
      return modify(p, ids, 'notSpam', ['INBOX'], ['SPAM']);
  }
}

/** The label picker: adds or removes one label of the open thread. */
export function changeLabel(p: Page, labelId: string, add: boolean): Promise<void> {
  const ids = targetsOf(p, { from: 'reader' });
  return modify(p, ids, 'label', add ? [labelId] : [], add ? [] : [labelId]);
}
