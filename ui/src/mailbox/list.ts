// Loading the thread list: opening a label, reloads, the first paging,
// paging at the end, pull-to-refresh, the menu's synchronisation, search.

import type { ThreadCursor, ThreadSummary } from '../commands.ts';
import { resolveCategory } from '../lib/labels.ts';
import type { LaneToken } from '../lib/lanes.ts';
import { cursorAfter } from '../lib/merge.ts';
import { stillCurrent } from '../lib/stale.ts';
import { listKey, type Page } from '../state/page.ts';
import type { LaneName } from '../state/types.ts';
import { loadDrafts } from '../compose/drafts.ts';
import { closeReader } from '../reader/thread.ts';
import { showFailureBar } from '../shell/status.ts';
import { countsRead, totalsAlong } from './counts.ts';
import { applyRows, currentKey, listReplaced, reloadList, search, searchShown } from './refresh.ts';

export { reloadList } from './refresh.ts';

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
  const read = countsRead(p);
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
    p.work.list.fresh.reset();
    p.batch(() => {
      p.list.shown({ labels: read.labels(account, labels), label: shown, threads: list.items, cursor: list.nextCursor, phase: 'idle' });
      p.accounts.listed(read.accounts(accounts)!);
    });
    if (failure && !p.s.status.bar) showFailureBar(p, failure);
    return shown;
  } catch (e) {
    if (fresh()) p.batch(() => { p.fail(e); p.list.idle(); });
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
  listReplaced(p);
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
    if (r.added > 0) await reloadList(p, 'all', p.s.list.threads.length + r.added);
  } catch (e) {
    if (!still()) return;
    p.fail(e);
    await p.refreshOffline();
  }
}

// Rows of the next page after the loaded ones, those not listed yet.
function appendUnseen(p: Page, items: readonly ThreadSummary[], cursor: ThreadCursor | null): void {
  const seen = new Set(p.s.list.threads.map((x) => x.id));
  const added = items.filter((x) => !seen.has(x.id));
  p.work.list.fresh.read(added);
  p.list.appended(added, cursor);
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
        appendUnseen(p, r.items, r.nextCursor);
        return;
      }
      p.list.cursorMoved(r.nextCursor);
    }
    if (p.s.list.exhausted) return;
    const f = await p.invoke('threads_fetch_more', { account, labelId });
    if (!fresh()) return;
    if (f.added === 0) { p.list.exhausted(); return; }
    // The new threads are read after the last row; the fetch may have
    // changed loaded ones too, which are read again as they come into view.
    const rows = p.s.list.threads;
    const last = rows[rows.length - 1];
    const r = await p.invoke('threads_list', {
      account, labelId, limit: Math.max(50, f.added), ...(last ? { cursor: cursorAfter(last) } : {}),
    });
    if (!fresh()) return;
    p.work.list.fresh.staleAll();
    appendUnseen(p, r.items, r.nextCursor);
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
    if (!searching) {
      // What the synchronisation changed is not named: the rows in view are
      // read again, the others as they come into view. The reload ends the loading.
      await reloadList(p);
      return;
    }
    const { read, totals: accounts } = totalsAlong(p);
    const labels = await p.invoke('labels_list', { account });
    if (!fresh()) return;
    const items = await search(p, account);
    const totals = await accounts();
    if (!fresh()) return;
    applyRows(p, read.labels(account, labels), { threads: items, cursor: null }, () => true, read.accounts(totals));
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
  if (!text.trim()) {
    p.batch(() => { p.search.typed(text); p.search.hidden(); });
    await openLabel(p, p.s.list.label);
    return;
  }
  // Paging and loads stop at once (a page asked for now would cancel the
  // search's lane), but what the list shows changes only with the answer.
  p.search.typed(text);
  const t = p.lanes.start('list', listKey('search', account, text));
  const fresh = stillCurrent(p, { token: t, account });
  try {
    const items = await p.invoke('search_local', { account, query: text });
    if (!fresh()) return;
    // The search made any running load or paging stale, so it ends their state too.
    p.batch(() => { p.search.listed(); p.list.found(items); });
  } catch (e) {
    if (fresh()) p.batch(() => { p.fail(e); p.search.listed(); p.list.idle(); });
  }
}

// A letter in nearly every message: its search walks the newest threads, as
// a first key's does, and reads the pages that walk needs.
const READ_AHEAD_QUERY = 'e';

/**
 * The search field focused while blank: a local search run for its reads
 * alone, its answer dropped, so the first key's search finds the store's
 * pages in memory (any write since the last search, a sync's included, left
 * none there). Never while a search is shown: a newer local search ends the
 * one running.
 */
export function readAheadSearch(p: Page): void {
  const account = p.s.accounts.current;
  if (!account || p.s.search.query.trim() !== '') return;
  p.invoke('search_local', { account, query: READ_AHEAD_QUERY }).catch(() => { /* the first key reads them then */ });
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
