// Loading the thread list: opening a label, reloads, the first paging,
// paging at the end, pull-to-refresh, the menu's synchronisation, search.

import type { Account, LabelRow, ThreadSummary } from '../commands.ts';
import { totalsAlong } from './counts.ts';
import { errorText } from '../lib/errors.ts';
import { isCategory, isSystemLabel, resolveCategory, resolveReloadLabel } from '../lib/labels.ts';
import type { LaneToken } from '../lib/lanes.ts';
import { stillCurrent } from '../lib/stale.ts';
import { listKey, type Page } from '../state/page.ts';
import type { ShownRows } from '../state/list.ts';
import type { LaneName } from '../state/types.ts';
import { loadDrafts } from '../compose/drafts.ts';
import { closeReader, refreshThread } from '../reader/thread.ts';
import { showFailureBar } from '../shell/status.ts';

const searchShown = (p: Page) => p.s.search.active && p.s.search.query.trim() !== '';

function currentKey(p: Page): string {
  const acc = p.s.accounts.current ?? '';
  return searchShown(p) ? listKey('search', acc, p.s.search.query) : listKey('mailbox', acc, p.s.list.label);
}

function search(p: Page, account: string): Promise<ThreadSummary[]> {
  const cmd = p.s.search.mode === 'remote' ? 'search_remote' : 'search_local';
  return p.invoke(cmd, { account, query: p.s.search.query });
}

/** Going to a label: nothing when it is already shown without a search. */
export async function gotoLabel(p: Page, label: string): Promise<void> {
  if (!p.s.accounts.current) return;
  let target = label;
  if (target.startsWith('CATEGORY_')) target = resolveCategory(target, p.s.list.labels);
  if (target === p.s.list.label && !p.s.search.active) return;
  await openLabel(p, target);
}

/** Steps 2 to 7 of opening a label under a list token; false when stale or failed. */
async function loadLabel(p: Page, t: LaneToken<LaneName>, account: string, label: string): Promise<string | null> {
  const fresh = stillCurrent(p, { token: t, account });
  ++p.work.list.countsSeq;  // its counts are newer than any asked for before
  try {
    const labels = await p.invoke('labels_list', { account });
    if (!fresh()) return null;
    const shown = resolveCategory(label, labels);
    const list = await p.invoke('threads_list', { account, labelId: shown, limit: 50 });
    if (!fresh()) return null;
    if (shown === 'DRAFT') {
      await loadDrafts(p, account);
      if (!fresh()) return null;
    }
    const accounts = await p.invoke('auth_list_accounts', {});
    if (!fresh()) return null;
    const failure = await p.invoke('op_failure_get', { account });
    if (!fresh()) return null;
    p.batch(() => {
      p.list.shown({ labels, label: shown, threads: list.items, cursor: list.nextCursor, phase: 'idle' });
      p.accounts.listed(accounts);
    });
    if (failure && !p.s.status.bar) showFailureBar(p, failure);
    return shown;
  } catch (e) {
    if (fresh()) p.batch(() => { p.status.showBanner(errorText(e)); p.list.idle(); });
    return null;
  }
}

/** Opens a label of the current account; resolves with the label shown, or null. */
export async function openLabel(p: Page, label: string): Promise<string | null> {
  return (await open(p, label))?.shown ?? null;
}

/** Opening a label; null without an account, else the list token and the label shown (null when stale or failed). */
async function open(p: Page, label: string): Promise<{ t: LaneToken<LaneName>; shown: string | null } | null> {
  const account = p.s.accounts.current;
  if (!account) return null;
  p.lanes.cancel('bootstrap');
  const t = p.lanes.start('list', listKey('mailbox', account, label));
  p.lanes.cancel('contacts');
  p.work.list.owedRows = 0;
  closeReader(p);
  p.batch(() => {
    p.list.opening(label); p.search.cleared(); p.selection.clearChecked(); p.compose.closeSuggestions();
  });
  const shown = await loadLabel(p, t, account, label);
  if (shown !== null) void bootstrap(p, account, shown);
  return { t, shown };
}

/** The first paging of a label just opened. */
async function bootstrap(p: Page, account: string, label: string): Promise<void> {
  const key = listKey('mailbox', account, label);
  const t = p.lanes.start('bootstrap', key);
  const still = stillCurrent(p, { token: t, key: () => currentKey(p), account, also: () => !p.s.search.active });
  try {
    const r = await p.invoke('threads_fetch_more', { account, labelId: label, bootstrapOnly: true });
    if (!still()) return;
    if (r.added > 0) await reloadList(p, p.s.list.threads.length + r.added);
  } catch (e) {
    if (!still()) return;
    p.fail(e);
    await p.refreshOffline();
  }
}

function applyRows(p: Page, labels: LabelRow[], rows: ShownRows, accounts: Account[] | null): void {
  p.batch(() => {
    p.list.shown({ labels, ...rows });
    if (accounts) p.accounts.listed(accounts);
  });
  const s = p.s;
  if (s.selection.thread === null) return;
  if (!s.list.threads.some((r) => r.id === s.selection.thread)) closeReader(p);
  else if (s.reader.detailFor && s.reader.detailFor.threadId === s.selection.thread) void refreshThread(p).catch(() => {});
}

/** Reloads the current list without a loading indicator; failures go to the banner. */
export async function reloadList(p: Page, atLeast = 0): Promise<void> {
  const account = p.s.accounts.current;
  if (!account) return;
  const searching = searchShown(p);
  const work = p.work.list;
  if (atLeast > work.owedRows) work.owedRows = atLeast;
  const t = p.lanes.start('list', currentKey(p));
  work.reloading = t;
  const fresh = stillCurrent(p, { token: t, account });
  const accounts = totalsAlong(p);
  try {
    // The rows are asked for beside the labels when the labels cannot change
    // which label is listed (a system label, not a category), so the list
    // waits for one answer, not for two in turn.
    const labelsAnswer = p.invoke('labels_list', { account });
    const rowsFor = (label: string) => p.invoke('threads_list', {
      account, labelId: label, limit: Math.max(50, p.s.list.threads.length, work.owedRows),
    });
    let early: ReturnType<typeof rowsFor> | null = null;
    let found: Promise<ThreadSummary[]> | null = null;
    if (searching) found = search(p, account);
    else if (isSystemLabel(p.s.list.label) && !isCategory(p.s.list.label)) early = rowsFor(p.s.list.label);
    (early ?? found)?.catch(() => {});
    const labels = await labelsAnswer;
    if (!fresh()) return;
    if (found) {
      const items = await found;
      const totals = await accounts();
      if (!fresh()) return;
      applyRows(p, labels, { threads: items, cursor: null, phase: 'idle' }, totals);
      return;
    }
    const label = resolveReloadLabel(p.s.list.label, labels);
    if (label !== p.s.list.label) work.owedRows = 0;
    const rows = early ?? rowsFor(label);
    const r = await rows;
    const totals = await accounts();
    if (!fresh()) return;
    work.owedRows = 0;
    applyRows(p, labels, { label, threads: r.items, cursor: r.nextCursor, phase: 'idle' }, totals);
  } catch (e) {
    if (!fresh()) return;
    // Any paging or load begun before is stale now: its state ends here.
    p.batch(() => { p.status.showBanner(errorText(e)); p.list.idle(); });
    await p.refreshOffline();
  } finally {
    if (work.reloading === t) work.reloading = null;
  }
}

/** Paging at the end of the list. */
export async function pageMore(p: Page): Promise<void> {
  const account = p.s.accounts.current;
  if (!account || p.s.list.phase !== 'idle' || p.s.search.active) return;
  if (!p.s.list.cursor && p.s.list.exhausted) return;
  const running = p.work.list.reloading;
  if (running && p.lanes.current(running)) return;  // the list renders anew when it ends, and paging is checked again
  const labelId = p.s.list.label;
  const t = p.lanes.start('list', listKey('mailbox', account, labelId));
  const fresh = stillCurrent(p, { token: t, account });
  p.list.paging();
  try {
    if (p.s.list.cursor) {
      const r = await p.invoke('threads_list', { account, labelId, cursor: p.s.list.cursor, limit: 50 });
      if (!fresh()) return;
      if (r.items.length > 0) {
        const seen = new Set(p.s.list.threads.map((x) => x.id));
        p.list.appended(r.items.filter((x) => !seen.has(x.id)), r.nextCursor);
        return;
      }
      p.list.cursorMoved(r.nextCursor);
    }
    if (p.s.list.exhausted) return;
    const f = await p.invoke('threads_fetch_more', { account, labelId });
    if (!fresh()) return;
    if (f.added === 0) { p.list.exhausted(); return; }
    const r = await p.invoke('threads_list', { account, labelId, limit: Math.max(50, p.s.list.threads.length + f.added) });
    if (!fresh()) return;
    p.list.shown({ threads: r.items, cursor: r.nextCursor });
  } catch (e) {
    if (fresh()) p.fail(e);
  } finally {
    if (fresh()) p.list.idle();
  }
}

/** Pull-to-refresh: a manual synchronisation, then the list again. */
export async function pullRefresh(p: Page): Promise<void> {
  const account = p.s.accounts.current;
  if (!account || p.s.list.phase === 'loading') return;
  const searching = searchShown(p);
  const t = p.lanes.start('list', currentKey(p));
  const fresh = stillCurrent(p, { token: t, account });
  p.batch(() => { p.list.loading(); p.status.clearBanner(); });
  try {
    await p.invoke('sync_now', { account });
    if (!fresh()) {
      if (p.accountCurrent(account)) await reloadList(p);
      return;
    }
    p.status.network(false);
    const accounts = totalsAlong(p);
    const labels = await p.invoke('labels_list', { account });
    if (!fresh()) return;
    if (searching) {
      const items = await search(p, account);
      const totals = await accounts();
      if (!fresh()) return;
      applyRows(p, labels, { threads: items, cursor: null }, totals);
    } else {
      const r = await p.invoke('threads_list', { account, labelId: p.s.list.label, limit: Math.max(50, p.s.list.threads.length) });
      const totals = await accounts();
      if (!fresh()) return;
      applyRows(p, labels, { threads: r.items, cursor: r.nextCursor }, totals);
    }
  } catch (e) {
    if (!fresh()) return;
    p.fail(e);
    await p.refreshOffline();
  } finally {
    if (fresh()) p.list.idle();
  }
}

/** The menu's synchronisation: open the label, sync, then load the label again. */
export async function menuSync(p: Page): Promise<void> {
  const account = p.s.accounts.current;
  if (!account) return;
  const opened = await open(p, p.s.list.label);
  // A newer load or another account takes over; a failed open (in the banner) still synchronises.
  if (!opened || !stillCurrent(p, { token: opened.t, account })()) return;
  const label = opened.shown ?? p.s.list.label;
  try {
    const r = await p.invoke('sync_now', { account });
    if (!p.accountCurrent(account)) return;
    if (r.added === 0) p.status.clearBanner();
    const t = p.lanes.start('list', listKey('mailbox', account, label));
    p.list.loading();
    await loadLabel(p, t, account, label);
  } catch (e) {
    if (!p.accountCurrent(account)) return;
    p.fail(e);
    await p.refreshOffline();
  }
}

/** Every change of the search text: a local search, or the label again when blank. */
export async function searchInput(p: Page, text: string): Promise<void> {
  const account = p.s.accounts.current;
  if (!account) return;
  p.search.typed(text);
  if (!text.trim()) {
    p.search.hidden();
    await openLabel(p, p.s.list.label);
    return;
  }
  p.search.shown();
  const t = p.lanes.start('list', listKey('search', account, text));
  const fresh = stillCurrent(p, { token: t, account });
  try {
    const items = await p.invoke('search_local', { account, query: text });
    if (!fresh()) return;
    // The search made any running load or paging stale, so it ends their state too.
    p.list.found(items);
  } catch (e) {
    if (fresh()) p.batch(() => { p.status.showBanner(errorText(e)); p.list.idle(); });
  }
}

/** Enter in the search field: a remote search. */
export async function searchRemote(p: Page): Promise<void> {
  const account = p.s.accounts.current;
  const query = p.s.search.query;
  if (!account || !query.trim()) return;
  p.batch(() => { p.search.remote(); p.list.loading(); });
  const t = p.lanes.start('list', listKey('search', account, query));
  const fresh = stillCurrent(p, { token: t, account });
  try {
    const items = await p.invoke('search_remote', { account, query });
    if (fresh()) p.list.found(items);
  } catch (e) {
    if (fresh()) p.fail(e);
  } finally {
    if (fresh()) p.list.idle();
  }
}
