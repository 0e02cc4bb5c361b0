// Keeping a long list current from small answers: the rows of the threads a
// change named, or a run of the list after a row, merged into the loaded rows
// by the list's order (newest first, then thread id), so that the loaded rows
// stay the label's first rows, as a reload of all of them would answer them.

import type { ThreadCursor, ThreadSummary } from '../commands.ts';
import { sameThread } from './rows.ts';

export type Key = Pick<ThreadSummary, 'lastMessageAt' | 'id'>;

/**
 * Whether `a` comes before `b` in a thread list (last message newest first,
 * then thread id as the store compares it: Gmail's ids are ASCII, so code
 * units compare as its bytes do).
 */
export function before(a: Key, b: Key): boolean {
  return a.lastMessageAt > b.lastMessageAt || (a.lastMessageAt === b.lastMessageAt && a.id < b.id);
}

/** The cursor that lists what follows the row. */
export const cursorAfter = (r: Key): ThreadCursor => ({ lastMessageAt: r.lastMessageAt, threadId: r.id });

/** Merges two runs in list order; an answered row equal to the one it replaces keeps the old object (it is not rendered again). */
function mergeSorted(kept: readonly ThreadSummary[], added: readonly ThreadSummary[], old: ReadonlyMap<string, ThreadSummary>): ThreadSummary[] {
  const out: ThreadSummary[] = [];
  let i = 0;
  for (const a of added) {
    while (i < kept.length && before(kept[i]!, a)) out.push(kept[i++]!);
    const was = old.get(a.id);
    out.push(was && sameThread(was, a) ? was : a);
  }
  while (i < kept.length) out.push(kept[i++]!);
  return out;
}

function byId(rows: readonly ThreadSummary[], ids: ReadonlySet<string>): Map<string, ThreadSummary> {
  const m = new Map<string, ThreadSummary>();
  for (const r of rows) if (ids.has(r.id)) m.set(r.id, r);
  return m;
}

/**
 * The rows after the threads `changed` were read again: `answer` holds those
 * of them that the label lists now (in its order). Each changed row leaves
 * its place; an answered one takes its place by the list's order when it
 * falls within the loaded part, up to `bound` (the last row that was loaded;
 * null when the whole label was loaded). One beyond it is left to paging.
 */
export function mergeChanged(rows: readonly ThreadSummary[], changed: ReadonlySet<string>,
  answer: readonly ThreadSummary[], bound: Key | null): ThreadSummary[] {
  const kept = rows.filter((r) => !changed.has(r.id));
  const added = answer.filter((a) => changed.has(a.id) && (bound === null || !before(bound, a)));
  return mergeSorted(kept, added, byId(rows, changed));
}

/** The rows after a run of the list was read again. */
export interface MergedRun {
  rows: ThreadSummary[];
  /** The run reached the label's end: no row follows the last one. */
  ended: boolean;
}

/**
 * The rows after the run of the list that follows `after` (null: from the
 * top) was read again: `answer` holds its first `limit` rows, fewer when the
 * label ends. Every loaded row from `after` to the answer's last row is
 * replaced by the answer (one missing from it left the label or moved); rows
 * before and beyond stay as they were, but for rows the answer moved.
 */
export function mergeRun(rows: readonly ThreadSummary[], after: Key | null, answer: readonly ThreadSummary[],
  limit: number): MergedRun {
  const ended = answer.length < limit || limit === 0;
  const last = ended ? null : answer[answer.length - 1]!;
  const ids = new Set(answer.map((a) => a.id));
  const old = byId(rows, ids);
  const out: ThreadSummary[] = [];
  let i = 0;
  if (after !== null) {
    for (; i < rows.length && !before(after, rows[i]!); ++i) if (!ids.has(rows[i]!.id)) out.push(rows[i]!);
  }
  for (const a of answer) {
    const was = old.get(a.id);
    out.push(was && sameThread(was, a) ? was : a);
  }
  if (last !== null) {
    while (i < rows.length && !before(last, rows[i]!)) ++i;
    for (; i < rows.length; ++i) if (!ids.has(rows[i]!.id)) out.push(rows[i]!);
  }
  return { rows: out, ended };
}

/**
 * Which loaded rows may differ from the store: all of them after a change
 * nobody named (a synchronisation), until each is read again. Marking all
 * costs nothing whatever the number of rows.
 */
export class Freshness {
  private gen = 0;
  private readAt = new Map<string, number>();

  /** Every row is as read (a list just replaced). */
  reset(): void {
    this.gen = 0;
    this.readAt.clear();
  }

  /** Every row loaded so far may have changed. */
  staleAll(): void { ++this.gen; }

  /** The rows were just read. */
  read(rows: Iterable<Key>): void {
    if (this.gen === 0) return;
    for (const r of rows) this.readAt.set(r.id, this.gen);
  }

  stale(id: string): boolean { return (this.readAt.get(id) ?? 0) < this.gen; }
}
