// Whether a list row would render the same: a reload answers every loaded
// row anew, and only the rows that changed should be rendered again. A row
// with labels added and removed, as an applied action shows it.

import type { LabelRow, ThreadSummary } from '../commands.ts';

function sameStrings(a: readonly string[], b: readonly string[]): boolean {
  if (a === b) return true;
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; ++i) if (a[i] !== b[i]) return false;
  return true;
}

/** Two answers of one thread with every shown field equal. */
export function sameThread(a: ThreadSummary, b: ThreadSummary): boolean {
  if (a === b) return true;
  if (a.id !== b.id || a.subject !== b.subject || a.snippet !== b.snippet || a.lastMessageAt !== b.lastMessageAt ||
      a.messageCount !== b.messageCount || a.isUnread !== b.isUnread || a.isStarred !== b.isStarred ||
      a.hasAttachment !== b.hasAttachment || !sameStrings(a.labels, b.labels) ||
      a.participants.length !== b.participants.length) return false;
  return a.participants.every((x, i) => x.name === b.participants[i]?.name && x.email === b.participants[i]?.email);
}

/** The row with `remove` removed and `add` added (those it lacks, after its own); "UNREAD" and "STARRED" set its flags. */
export function relabel(r: ThreadSummary, add: readonly string[], remove: readonly string[]): ThreadSummary {
  const labels = [...r.labels.filter((l) => !remove.includes(l)), ...add.filter((l) => !r.labels.includes(l) && !remove.includes(l))];
  const flag = (label: string, was: boolean) => (add.includes(label) || remove.includes(label) ? labels.includes(label) : was);
  return { ...r, labels, isUnread: flag('UNREAD', r.isUnread), isStarred: flag('STARRED', r.isStarred) };
}

/** Label chips with the same ids and names (their unread counts are not shown). */
export function sameChips(a: readonly LabelRow[], b: readonly LabelRow[]): boolean {
  return a.length === b.length && a.every((x, i) => x.id === b[i]?.id && x.name === b[i]?.name);
}

export interface RowView {
  thread: ThreadSummary;
  /** The user labels shown as chips. */
  chips: LabelRow[];
  checked: boolean;
  selected: boolean;
  /** Any row checked: the hover buttons are hidden and a click checks. */
  checking: boolean;
  swapSwipe: boolean;
  /** The local date: a row's time reads differently on another day. */
  day: string;
}

export function sameRow(a: RowView, b: RowView): boolean {
  return a.checked === b.checked && a.selected === b.selected && a.checking === b.checking &&
    a.swapSwipe === b.swapSwipe && a.day === b.day && sameChips(a.chips, b.chips) && sameThread(a.thread, b.thread);
}
