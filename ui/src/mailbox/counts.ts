// The unread counts: the sidebar's labels and every account's total (the
// account menu, the settings dialog). A local change (an action or its undo
// answered, an unread thread opened) moves them at once by what the page
// knows of the threads it changed, in the same render as the rows; the
// store's counts read after it replace them. A read asked for before a
// change may or may not hold it (the store may have applied the change
// before answering it), so its counts are not shown over the moved ones:
// the read every change is followed by brings them.

import type { Account, LabelRow } from '../commands.ts';
import type { Page } from '../state/page.ts';
import { readerShowsSelected } from '../state/selection.ts';
import type { CountChange } from '../state/types.ts';

/** Labels an action adds to and removes from its threads, as the store applies them. */
export interface Relabel { add: readonly string[]; remove: readonly string[] }

// What the page knows of a thread's unread messages: the reader's messages
// when it shows the thread, else its row (one unread message when it is
// unread; all its messages once every one is marked unread).
function knownThread(p: Page, id: string): { labels: readonly string[]; unread: number; messages: number } | null {
  const s = p.s;
  const row = s.list.threads.find((r) => r.id === id);
  const detail = readerShowsSelected(s) && s.selection.thread === id ? s.reader.detail : null;
  if (!row && !detail) return null;
  const labels = detail?.labels ?? row!.labels;
  const isUnread = row ? row.isUnread : labels.includes('UNREAD');
  const unreadMessages = detail ? detail.messages.filter((m) => m.isUnread).length : 0;
  return {
    labels,
    unread: isUnread ? Math.max(1, unreadMessages) : 0,
    messages: Math.max(1, detail?.messages.length ?? row?.messageCount ?? 1),
  };
}

/**
 * The change of the unread counts when `change` is applied to these threads:
 * for each label, its unread messages after less those before. Null when
 * nothing moves.
 */
export function countChange(p: Page, account: string, ids: readonly string[], change: Relabel): CountChange | null {
  const byLabel: Record<string, number> = {};
  for (const id of ids) {
    const t = knownThread(p, id);
    if (!t || (t.unread === 0 && !change.add.includes('UNREAD'))) continue;
    const after = [...t.labels.filter((l) => !change.remove.includes(l)), ...change.add.filter((l) => !change.remove.includes(l))];
    const unreadAfter = change.remove.includes('UNREAD') ? 0 : change.add.includes('UNREAD') ? t.messages : t.unread;
    for (const label of new Set([...t.labels, ...after])) {
      const d = (after.includes(label) ? unreadAfter : 0) - (t.labels.includes(label) ? t.unread : 0);
      if (d !== 0) byLabel[label] = (byLabel[label] ?? 0) + d;
    }
  }
  return Object.keys(byLabel).length > 0 ? { account, byLabel } : null;
}

const moved = (n: number, d: number | undefined) => Math.max(0, n + (d ?? 0));

/**
 * Moves the shown counts by a change (`sign` -1: gives it back, as an undo
 * does); any read asked for before no longer shows its counts.
 */
export function moveCounts(p: Page, change: CountChange | null, sign: 1 | -1 = 1): void {
  if (!change || !p.accountCurrent(change.account)) return;
  const w = p.work.list;
  w.countsFloor.set(change.account, w.countsSeq);
  const by = (label: string) => (change.byLabel[label] ?? 0) * sign;
  p.batch(() => {
    p.list.counted(p.s.list.labels.map((l) => (by(l.id) === 0 ? l : { ...l, messagesUnread: moved(l.messagesUnread, by(l.id)) })));
    p.accounts.listed(p.s.accounts.list.map((a) => (a.email === change.account && by('INBOX') !== 0
      ? { ...a, unread: moved(a.unread, by('INBOX')) } : a)));
  });
}

/** One read of the counts, numbered when it is asked for: its answers are shown through it. */
export interface CountsRead {
  /** The labels to show: the answer's, with the shown counts kept when the read may predate a change. */
  labels(account: string, labels: LabelRow[]): LabelRow[];
  /** The accounts to show, likewise; null stays null. */
  accounts(accounts: Account[] | null): Account[] | null;
  /** No newer read of the counts was asked for since. */
  readonly newest: boolean;
}

/** Numbers a read of the counts; call it before its requests are sent. */
export function countsRead(p: Page): CountsRead {
  const w = p.work.list;
  const ticket = ++w.countsSeq;
  const predates = (account: string) => ticket <= (w.countsFloor.get(account) ?? 0);
  return {
    labels(account, labels) {
      if (!predates(account) || !p.accountCurrent(account)) return labels;
      const shown = new Map(p.s.list.labels.map((l) => [l.id, l.messagesUnread]));
      return labels.map((l) => (shown.has(l.id) ? { ...l, messagesUnread: shown.get(l.id)! } : l));
    },
    accounts(accounts) {
      if (!accounts) return accounts;
      const shown = new Map(p.s.accounts.list.map((a) => [a.email, a.unread]));
      return accounts.map((a) => (predates(a.email) && shown.has(a.email) ? { ...a, unread: shown.get(a.email)! } : a));
    },
    get newest() { return ticket === w.countsSeq; },
  };
}

/**
 * The counts read again after a local change (opening an unread thread):
 * the store's replace the moved ones. An answer overtaken by a newer read
 * is dropped; a failure changes nothing (the next reload reads them).
 */
export async function refreshCounts(p: Page, account: string): Promise<void> {
  const read = countsRead(p);
  try {
    const [labels, accounts] = await Promise.all([p.invoke('labels_list', { account }), p.invoke('auth_list_accounts', {})]);
    if (!read.newest || !p.accountCurrent(account)) return;
    p.batch(() => { p.list.counted(read.labels(account, labels)); p.accounts.listed(read.accounts(accounts)!); });
  } catch { /* nothing the user asked for failed */ }
}

/**
 * The accounts' unread totals (the account menu, the settings dialog) asked
 * for beside a list's labels, and the read they belong to: `totals` is null
 * when they failed (the rows still show) or newer counts were asked for since.
 */
export function totalsAlong(p: Page): { read: CountsRead; totals: () => Promise<Account[] | null> } {
  const read = countsRead(p);
  const answer = p.invoke('auth_list_accounts', {}).catch(() => null);
  return {
    read,
    totals: async () => {
      const accounts = await answer;
      return read.newest ? accounts : null;
    },
  };
}
