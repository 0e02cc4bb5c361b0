// Reloading the current list after actions, events and synchronisations:
// only what changed or what is in view is asked for. The threads a change
// names are read again by id; a change nobody named (a synchronisation, a
// full re-synchronisation) reads the rows rendered again and marks the others
// stale, and stale rows are read again as they come near the view. One
// reload runs at a time; what is asked for meanwhile is gathered into the next.

import type { Account, LabelRow, ThreadCursor, ThreadListResult, ThreadSummary } from '../commands.ts';
import { isCategory, isSystemLabel, resolveReloadLabel } from '../lib/labels.ts';
import { cursorAfter, mergeChanged, mergeRun, type Key } from '../lib/merge.ts';
import { afterPaint } from '../lib/paint.ts';
import { stillCurrent } from '../lib/stale.ts';
import { listKey, type Page } from '../state/page.ts';
import type { ShownRows } from '../state/list.ts';
import { noReload } from '../state/types.ts';
import { closeReader, refreshThread } from '../reader/thread.ts';
import { totalsAlong } from './counts.ts';

export const searchShown = (p: Page) => p.s.search.active && p.s.search.query.trim() !== '';

export function currentKey(p: Page): string {
  const acc = p.s.accounts.current ?? '';
  return searchShown(p) ? listKey('search', acc, p.s.search.query) : listKey('mailbox', acc, p.s.list.label);
}

export function search(p: Page, account: string): Promise<ThreadSummary[]> {
  const cmd = p.s.search.mode === 'remote' ? 'search_remote' : 'search_local';
  return p.invoke(cmd, { account, query: p.s.search.query });
}

/**
 * Shows the rows (with the accounts' totals read beside them, when they
 * came), then the reader follows: closed when the selected thread left the
 * list, refreshed when `refresh` says it may have changed.
 */
export function applyRows(p: Page, labels: LabelRow[] | null, rows: ShownRows, refresh: (id: string) => boolean = () => true,
  accounts: Account[] | null = null): void {
  p.batch(() => {
    p.list.shown(labels ? { labels, ...rows } : rows);
    if (accounts) p.accounts.listed(accounts);
    // Rows read while a search runs are its results (a label's load is stale by then).
    if (searchShown(p)) p.search.listed();
  });
  const s = p.s;
  const id = s.selection.thread;
  if (id === null) return;
  if (!s.list.threads.some((r) => r.id === id)) closeReader(p);
  else if (s.reader.detailFor && s.reader.detailFor.threadId === id && refresh(id)) void refreshThread(p).catch(() => {});
}

/** What a reload brings up to date: the rows of these threads, or everything. */
export type Changed = { threads: readonly string[] } | 'all';

/**
 * Reloads the current list without a loading indicator; failures go to the
 * banner. Resolves once a reload that covers this change has run.
 * `atLeast`: the rows the list must hold from its top (the first paging added some).
 * `painted`: the reload starts once the frame that shows the change is
 * painted (an action shows what it did before its reload confirms it); the
 * reload counts as running meanwhile.
 */
export function reloadList(p: Page, changed: Changed = 'all', atLeast = 0, painted = false): Promise<void> {
  const w = p.work.list;
  if (changed === 'all') w.pending.all = true;
  else for (const id of changed.threads) w.pending.threads.add(id);
  w.pending.labels = true;
  if (atLeast > w.owedRows) w.owedRows = atLeast;
  return w.reloads.trigger(painted ? () => afterPaint().then(() => runReload(p)) : () => runReload(p));
}

/** Rows near the view are stale: they are read again (no labels, no reader refresh). */
export function refreshInView(p: Page): void {
  const w = p.work.list;
  if (w.pending.inView) return;
  w.pending.inView = true;
  void w.reloads.trigger(() => runReload(p));
}

/** A list replaced whole (a label opened, a search shown): nothing is owed to the old one. */
export function listReplaced(p: Page): void {
  const w = p.work.list;
  w.pending = noReload();
  w.owedRows = 0;
  w.fresh.reset();
}

/** The first and last row rendered (the list column tells after each render). */
export function rowsRendered(p: Page, first: string | null, last: string | null): void {
  p.work.list.rendered = first !== null && last !== null ? { first, last } : null;
}

// The rendered rows as indices of the loaded ones; the top when none is rendered.
function renderedRange(p: Page): { start: number; end: number } {
  const rows = p.s.list.threads;
  const r = p.work.list.rendered;
  if (!r) return { start: 0, end: 0 };
  const start = rows.findIndex((x) => x.id === r.first);
  const last = rows.findIndex((x) => x.id === r.last);
  if (start < 0 || last < start) return { start: 0, end: 0 };
  return { start, end: last + 1 };
}

// A run of stale rows is read again this many at a time, so scrolling
// through a stale list asks once every this many rows.
const STALE_RUN = 50;

/** A read of one run of the list: after a row (null: from the top), `limit` rows. */
interface Run { after: Key | null; limit: number }

// The stale rows rendered, as one run that holds them all and reaches on
// in the direction they continue; null when none is stale.
function staleRun(p: Page): Run | null {
  const rows = p.s.list.threads;
  const fresh = p.work.list.fresh;
  const { start, end } = renderedRange(p);
  let first = -1;
  let last = -1;
  for (let i = start; i < end; ++i) {
    if (!fresh.stale(rows[i]!.id)) continue;
    if (first < 0) first = i;
    last = i;
  }
  if (first < 0) return null;
  // Stale rows that go on below are read ahead downwards, else upwards.
  const down = last + 1 < rows.length && fresh.stale(rows[last + 1]!.id);
  const from = down ? first : Math.min(first, Math.max(0, last + 1 - STALE_RUN));
  return { after: from > 0 ? rows[from - 1]! : null, limit: Math.max(STALE_RUN, last + 1 - from) };
}

function readRun(p: Page, account: string, labelId: string, run: Run): Promise<ThreadListResult> {
  return p.invoke('threads_list', {
    account, labelId, limit: run.limit, ...(run.after ? { cursor: cursorAfter(run.after) } : {}),
  });
}

// The list's cursor after a merge, read before it is shown: none when the
// label's end is known; the answer's own when its last row ends the list;
// the old one while the last row stays; else the last row's.
function cursorOf(p: Page, rows: readonly ThreadSummary[], ended: boolean, run: ThreadListResult | null): ThreadCursor | null {
  const last = rows[rows.length - 1];
  if (ended || !last) return null;
  if (run && run.items[run.items.length - 1]?.id === last.id && run.nextCursor) return run.nextCursor;
  const old = p.s.list.threads;
  if (old[old.length - 1]?.id === last.id && p.s.list.cursor !== null) return p.s.list.cursor;
  return cursorAfter(last);
}

async function runReload(p: Page): Promise<void> {
  const w = p.work.list;
  const ask = w.pending;
  w.pending = noReload();
  const atLeast = w.owedRows;
  w.owedRows = 0;
  const account = p.s.accounts.current;
  if (!account) return;
  const searching = searchShown(p);
  // Rows near the view alone: no labels, and nothing to do when none is stale.
  if (!ask.all && !ask.labels) {
    if (!searching && ask.inView) await runInView(p, account);
    return;
  }
  const t = p.lanes.start('list', currentKey(p));
  w.reloading = t;
  const fresh = stillCurrent(p, { token: t, account });
  try {
    // The rows are asked for beside the labels when the labels cannot change
    // which label is listed (a system label, not a category), so the list
    // waits for one answer, not for two in turn. The accounts' unread
    // totals come beside the labels' counts.
    const { read, totals: accounts } = totalsAlong(p);
    const labelsAnswer = p.invoke('labels_list', { account });
    if (searching) {
      const found = search(p, account);
      found.catch(() => {});
      const labels = await labelsAnswer;
      if (!fresh()) return;
      const items = await found;
      const totals = await accounts();
      if (!fresh()) return;
      applyRows(p, read.labels(account, labels), { threads: items, cursor: null, phase: 'idle' }, () => true, read.accounts(totals));
      return;
    }
    const shownLabel = p.s.list.label;
    // A label still opening has no rows to change yet, and this reload makes
    // its open stale: its top is read as the open would have.
    const opening = p.s.list.phase === 'loading' && p.s.list.threads.length === 0;
    const plan = ask.all || opening ? planWindow(p, atLeast) : planChanged(p, [...ask.threads], atLeast);
    const early = isSystemLabel(shownLabel) && !isCategory(shownLabel) ? plan(account, shownLabel) : null;
    early?.catch(() => {});
    const labels = await labelsAnswer;
    if (!fresh()) return;
    const label = resolveReloadLabel(shownLabel, labels);
    if (label !== shownLabel) {
      // The label is gone: the list is another one now, its first page read
      // as when a label is opened (paging goes on from there).
      const r = await p.invoke('threads_list', { account, labelId: label, limit: 50 });
      const totals = await accounts();
      if (!fresh()) return;
      w.fresh.reset();
      applyRows(p, read.labels(account, labels), { label, threads: r.items, cursor: r.nextCursor, phase: 'idle' }, () => true, read.accounts(totals));
      return;
    }
    const apply = await (early ?? plan(account, label));
    const totals = await accounts();
    if (!fresh()) return;
    apply(read.labels(account, labels), read.accounts(totals));
  } catch (e) {
    if (!fresh()) return;
    // Any paging or load begun before is stale now: its state ends here.
    p.batch(() => { p.fail(e); p.list.idle(); if (searching) p.search.listed(); });
    await p.refreshOffline();
  } finally {
    if (w.reloading === t) w.reloading = null;
  }
  // Rows stale before this reload that are still rendered.
  if (ask.inView && !ask.all && fresh() && !searchShown(p)) await runInView(p, account);
}

/**
 * A reload's reads; resolves with the change they make to the list, applied
 * with the labels and the accounts' totals (null: not shown) read beside them.
 */
type Plan = (account: string, labelId: string) => Promise<(labels: LabelRow[], accounts: Account[] | null) => void>;

// Everything may have changed: the rows rendered are read again (from the
// top when the view is there, with at least the rows owed), the others
// marked stale.
function planWindow(p: Page, atLeast: number): Plan {
  const rows = p.s.list.threads;
  const { start, end } = renderedRange(p);
  const run: Run = start === 0 ? { after: null, limit: Math.max(50, end, atLeast) }
    : { after: rows[start - 1]!, limit: Math.max(50, end - start) };
  return async (account, labelId) => {
    const answer = await readRun(p, account, labelId, run);
    return (labels, accounts) => {
      const w = p.work.list;
      const merged = mergeRun(p.s.list.threads, run.after, answer.items, run.limit);
      w.fresh.staleAll();
      w.fresh.read(answer.items);
      applyRows(p, labels, { threads: merged.rows, cursor: cursorOf(p, merged.rows, merged.ended, answer), phase: 'idle' }, () => true, accounts);
    };
  };
}

// The named threads are read again by id. Rows that leave are replaced from
// beyond the last loaded row, so the list keeps as many rows as before (a
// reload never shortens what the user has scrolled into): read beside the
// threads when rows already left (an action took them out), after them when
// their answer takes rows out.
function planChanged(p: Page, ids: string[], atLeast: number): Plan {
  const rows = p.s.list.threads;
  const bound = p.s.list.cursor === null || rows.length === 0 ? null : rows[rows.length - 1]!;
  const target = Math.max(50, rows.length, atLeast);
  const set = new Set(ids);
  const merge = (changed: ThreadListResult) => mergeChanged(p.s.list.threads, set, changed.items, bound);
  return async (account, labelId) => {
    if (ids.length === 0) {
      return (labels, accounts) => p.batch(() => {
        p.list.shown({ labels, threads: p.s.list.threads, cursor: p.s.list.cursor, phase: 'idle' });
        if (accounts) p.accounts.listed(accounts);
      });
    }
    const missing = target - rows.length;
    const ahead = bound && missing > 0 ? readRun(p, account, labelId, { after: bound, limit: missing + ids.length }) : null;
    ahead?.catch(() => {});
    const changed = await p.invoke('threads_list', { account, labelId, threadIds: ids, limit: ids.length });
    let beyond: { run: ThreadListResult; limit: number } | null = ahead && { run: await ahead, limit: missing + ids.length };
    const short = target - merge(changed).length;
    if (!beyond && bound && short > 0) beyond = { run: await readRun(p, account, labelId, { after: bound, limit: short }), limit: short };
    return (labels, accounts) => {
      const w = p.work.list;
      let merged = merge(changed);
      w.fresh.read(changed.items);
      let ended = bound === null;
      if (beyond && merged.length < target) {
        const listed = new Set(merged.map((r) => r.id));
        const added = beyond.run.items.filter((r) => !listed.has(r.id)).slice(0, target - merged.length);
        w.fresh.read(added);
        merged = [...merged, ...added];
        ended = added.length === beyond.run.items.length && beyond.run.items.length < beyond.limit;
      }
      applyRows(p, labels, { threads: merged, cursor: cursorOf(p, merged, ended, beyond?.run ?? null), phase: 'idle' }, (id) => set.has(id), accounts);
    };
  };
}

// Stale rows rendered are read again, a run at a time, until none is left
// near the view (the view may move meanwhile).
async function runInView(p: Page, account: string): Promise<void> {
  const w = p.work.list;
  for (let run = staleRun(p); run; run = staleRun(p)) {
    const label = p.s.list.label;
    const t = p.lanes.start('list', currentKey(p));
    w.reloading = t;
    const fresh = stillCurrent(p, { token: t, account });
    try {
      const answer = await readRun(p, account, label, run);
      if (!fresh()) return;
      const merged = mergeRun(p.s.list.threads, run.after, answer.items, run.limit);
      w.fresh.read(answer.items);
      // A paging or load this read made stale ends here, as at any reload.
      applyRows(p, null, { threads: merged.rows, cursor: cursorOf(p, merged.rows, merged.ended, answer), phase: 'idle' }, () => false);
    } catch (e) {
      if (!fresh()) return;
      // Shown as they are rather than asked for again at every render.
      const { start, end } = renderedRange(p);
      w.fresh.read(p.s.list.threads.slice(start, end));
      p.list.idle();
      p.fail(e);
      return;
    } finally {
      if (w.reloading === t) w.reloading = null;
    }
  }
}
