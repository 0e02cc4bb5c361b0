// The thread list column: search field, header or selection header,
// category tabs, pull-to-refresh, local drafts, rows and paging.

import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { categoryTabs, isCategory, labelChips, listTitle } from '../lib/labels.ts';
import { pullIndicator } from '../lib/pull.ts';
import { whenQuiet } from '../lib/paint.ts';
import { rowKeys, rowWindow } from '../lib/window.ts';
import { openLocalDraft } from '../compose/open.ts';
import { askDiscard } from '../compose/edit.ts';
import type { ThreadSummary } from '../commands.ts';
import type { ListSlice, SearchSlice } from '../state/types.ts';
import { usePage } from '../shell/context.ts';
import { ArchiveIcon, ArrowIcon, TrashIcon } from '../shell/icons.tsx';
import { labelsOf, runAction } from './actions.ts';
import { gotoLabel, pageMore, pullRefresh, readAheadSearch, searchInput, searchRemote } from './list.ts';
import { refreshInView, rowsRendered } from './refresh.ts';
import { GESTURE_MS, pullRefreshes, pullStep } from './gestures.ts';
import { Row } from './Row.tsx';

function SearchField() {
  const p = usePage();
  return (
    <input ref={p.searchField} type="search" class="mb-search" aria-label="メールを検索" placeholder="メールを検索"
      value={p.s.search.query} autocapitalize="none" autocorrect="off" autocomplete="off" spellcheck={false}
      onFocus={() => readAheadSearch(p)}
      onInput={(e) => void searchInput(p, (e.currentTarget as HTMLInputElement).value)}
      onKeyDown={(e) => { if (e.key === 'Enter' && !e.isComposing) { e.preventDefault(); void searchRemote(p); } }} />
  );
}

function Header() {
  const p = usePage();
  const s = p.s;
  if (s.selection.checked.length > 0) {
    const allTrash = s.selection.checked.every((id) => labelsOf(p, id).includes('TRASH'));
    return (
      <div class="mb-header mb-selection">
        <span class="mb-title">{s.selection.checked.length} 件選択</span>
        <button type="button" title="アーカイブ" aria-label="アーカイブ" onClick={() => void runAction(p, 'archive', { from: 'keys' })}><ArchiveIcon /></button>
        <button type="button" title={allTrash ? 'ゴミ箱から復元' : 'ゴミ箱に移動'} aria-label={allTrash ? 'ゴミ箱から復元' : 'ゴミ箱に移動'}
          onClick={() => void runAction(p, 'trash', { from: 'keys' })}><TrashIcon /></button>
        <button type="button" onClick={() => void runAction(p, 'read', { from: 'keys' })}>既読</button>
        <button type="button" onClick={() => p.selection.clearChecked()}>キャンセル</button>
      </div>
    );
  }
  return (
    <div class="mb-header">
      <h1 class="mb-title">{listTitle(s.list.label, s.list.labels)}</h1>
      {s.list.phase === 'loading' && s.list.threads.length === 0 && <span class="mb-syncing">同期中…</span>}
      <button type="button" class={`mb-unread-toggle${s.list.unreadOnly ? ' mb-on' : ''}`} aria-pressed={s.list.unreadOnly}
        onClick={() => p.list.filterUnread(!s.list.unreadOnly)}>未読</button>
    </div>
  );
}

function Tabs() {
  const p = usePage();
  const s = p.s;
  const tabs = categoryTabs(s.list.labels);
  if (s.search.listed || tabs.length === 0 || !(s.list.label === 'INBOX' || isCategory(s.list.label))) return null;
  const tab = (id: string, name: string, unread: number) => (
    <button type="button" role="tab" key={id} aria-selected={s.list.label === id} class={`mb-tab${s.list.label === id ? ' mb-tab-shown' : ''}`}
      onClick={() => void gotoLabel(p, id)}>
      {name}{unread > 0 && <span class="mb-count">{unread}</span>}
    </button>
  );
  return <div class="mb-tabs" role="tablist">{tab('INBOX', '受信トレイ全体', 0)}{tabs.map((t) => tab(t.id, t.name, t.unread))}</div>;
}

function LocalDrafts() {
  const p = usePage();
  const s = p.s;
  if (s.list.label !== 'DRAFT' || s.search.listed || s.compose.localDrafts.length === 0) return null;
  return (
    <section class="mb-drafts" aria-label="このアプリの下書き">
      <h2 class="mb-drafts-title">このアプリの下書き</h2>
      {s.compose.localDrafts.map((d) => (
        <div class="mb-draft" key={d.localId}>
          <button type="button" class="mb-draft-open" onClick={() => openLocalDraft(p, d)}>
            <span class="mb-subject">{d.subject || '(件名なし)'}</span>
            <span class="mb-snippet">{d.to.map((r) => r.name || r.email).join('、')}</span>
            {s.compose.notSent.includes(d.localId) && <span class="mb-draft-state">送信できませんでした</span>}
          </button>
          <button type="button" class="mb-draft-discard" onClick={() => askDiscard(p, d)}>下書きを破棄</button>
        </div>
      ))}
    </section>
  );
}

// The sends this page queued that have not been seen to leave, above the
// rows of 送信済み.
function QueuedSends() {
  const s = usePage().s;
  const mine = s.list.queued.filter((q) => q.account === s.accounts.current);
  if (s.list.label !== 'SENT' || s.search.listed || mine.length === 0) return null;
  return (
    <section class="mb-queued" aria-label="送信待ちのメール">
      <h2 class="mb-drafts-title">送信待ちのメール</h2>
      {mine.map((q) => (
        <div class={`mb-queued-row${q.error ? ' mb-queued-failed' : ''}`} key={q.opId} data-op-id={q.opId}>
          <span class="mb-subject">{q.subject || '(件名なし)'}</span>
          <span class="mb-snippet">{q.to.map((r) => r.name || r.email).join('、')}</span>
          <span class="mb-queued-state">{q.error ?? (s.status.offline ? '送信待ち（オフライン）' : '送信待ち')}</span>
        </div>
      ))}
    </section>
  );
}

/** The text of an empty list; a search's says what was searched for. */
export function emptyText(list: Pick<ListSlice, 'phase' | 'unreadOnly' | 'label'>, localDrafts: readonly unknown[],
  search: Pick<SearchSlice, 'listed' | 'query'> = { listed: false, query: '' }): string {
  if (list.phase === 'loading' && localDrafts.length === 0) return '受信トレイを同期しています…';
  if (search.listed) return `「${search.query.trim()}」に一致する${list.unreadOnly ? '未読の' : ''}メールはありません`;
  if (list.unreadOnly) return '未読のメールはありません';
  if (list.label === 'INBOX' || isCategory(list.label)) return '受信トレイは空です';
  return 'メールはありません';
}

// Rows rendered beyond each edge of the view (in the first frame of a list
// just replaced, and after it), and the step the rendered rows move by: a
// reload, a key or a scroll touches at most a few hundred nodes whatever the
// number of loaded rows, and a switch between a label's rows and a search's
// replaces no more than those.
const MARGIN_ROWS = 30;
const FIRST_MARGIN_ROWS = 2;
const STEP_ROWS = 10;
// Until a row has been measured (rows all have one height).
const ROW_GUESS = 72;

// The rows element carries the rows the list holds, beside the few rendered,
// and the scrolled element whether any of them may still differ from the
// store (rows not read again since a change nobody named, or a reload
// running), for readers from outside the page's script (its tests and
// benchmarks).
interface RowsElement extends HTMLUListElement { listed?: readonly ThreadSummary[] }
interface ScrollElement extends HTMLDivElement { unsettled?: () => { reloading: boolean; stale: string[] } }

// Pull-to-refresh with the wheel (a touchpad's two-finger pull) at the
// list's top: the indicator follows the pull, and a pull long enough when
// the gesture ends refreshes the list. `ready`: nothing else holds the list.
function usePullToRefresh(ready: boolean) {
  const p = usePage();
  const [pull, setPull] = useState(0);
  const [pulling, setPulling] = useState(false);
  const [refreshing, setRefreshing] = useState(false);
  const pullRef = useRef(0);
  const release = useRef<ReturnType<typeof setTimeout> | null>(null);
  const canPull = ready && !refreshing;
  useEffect(() => () => { if (release.current) clearTimeout(release.current); }, []);

  const onWheel = (scrollTop: number, e: WheelEvent) => {
    const step = pullStep(pullRef.current, scrollTop, e.deltaX, e.deltaY, canPull);
    if (step.kind === 'reset') { pullRef.current = 0; setPull(0); setPulling(false); }
    if (step.kind !== 'pull') return;
    e.preventDefault();
    pullRef.current = step.distance;
    setPull(pullRef.current);
    setPulling(true);
    if (release.current) clearTimeout(release.current);
    release.current = setTimeout(() => {
      const d = pullRef.current;
      pullRef.current = 0;
      setPull(0);
      setPulling(false);
      if (pullRefreshes(d)) {
        setRefreshing(true);
        void pullRefresh(p).finally(() => setRefreshing(false));
      }
    }, GESTURE_MS);
  };
  const indicator = pullIndicator(pull, refreshing);
  const transition = pulling ? 'none' : 'transform 200ms ease-out, opacity 200ms ease-out';
  return { onWheel, indicator, transition, refreshing };
}

function PullIndicator({ pull }: { pull: ReturnType<typeof usePullToRefresh> }) {
  const ind = pull.indicator;
  return (
    <div class="mb-pull" aria-hidden={ind.offset === 0}
      style={{ transform: `translateY(${ind.shift}px)`, opacity: ind.opacity, transition: pull.transition }}>
      <span class={`mb-pull-arrow${pull.refreshing ? ' mb-spin' : ''}`} style={{ transform: `rotate(${ind.rotation}deg)` }}><ArrowIcon /></span>
      <span class="mb-pull-text">{ind.text}</span>
    </div>
  );
}

// The rows rendered: those the view is over and a margin beyond each edge,
// following the scroll, a new list opening at its top, a selected row
// scrolled into view, and the rows rendered read again when stale.
function useRowWindow(rows: readonly ThreadSummary[], listRef: { current: ScrollElement | null }) {
  const p = usePage();
  const s = p.s;
  // Rows that arrive while a search is shown are its results (any older load
  // is stale by then). Between a label's rows and a search's, the list is a
  // new one: it opens at its top with few rows beyond the view.
  const rowsOf = useRef({ threads: s.list.threads, search: s.search.listed });
  if (rowsOf.current.threads !== s.list.threads) rowsOf.current = { threads: s.list.threads, search: s.search.listed };
  const listKind = rowsOf.current.search ? 'search' : 'label';
  // A list just replaced renders few rows beyond the view, and its full
  // margins a little later, out of the frames that show it: what the view
  // shows comes first.
  const [settled, setSettled] = useState<string | null>(null);
  const margin = settled === listKind ? MARGIN_ROWS : FIRST_MARGIN_ROWS;
  // Nor rows of a step beyond the view: those come with the margins.
  const step = settled === listKind ? STEP_ROWS : 1;
  useEffect(() => {
    if (settled === listKind) return;
    return whenQuiet(() => setSettled(listKind));
  }, [settled, listKind]);

  // Where the view is over the rows: its top from the first row's top, and
  // its height; the rows rendered follow it.
  const rowsRef = useRef<HTMLUListElement>(null);
  const [view, setView] = useState({ top: 0, height: 0 });
  const [rowHeight, setRowHeight] = useState(0);
  const height = rowHeight || ROW_GUESS;
  // A list just shortened (the next key's results) is scrolled no further
  // than its end: the rows rendered are those the view will be over, not
  // rendered again once it is seen where the view went.
  const viewHeight = view.height || 1000;
  // A new list (a label opened, a search's answer) opens at its top, not
  // where the list before it was scrolled to.
  const opened = useRef(s.list.opened);
  const reopened = opened.current !== s.list.opened;
  const top = reopened ? 0 : Math.min(view.top, Math.max(0, rows.length * height - viewHeight));
  const shown = rowWindow(rows.length, height, top, viewHeight, margin, step);
  const follow = (always = false) => {
    const list = listRef.current;
    if (!list) return;
    const ul = rowsRef.current;
    const top = ul ? list.scrollTop - (ul.getBoundingClientRect().top - list.getBoundingClientRect().top + list.scrollTop) : 0;
    const next = rowWindow(rows.length, height, top, list.clientHeight || 1000, margin, step);
    if (!always && next.start === shown.start && next.end === shown.end) return;
    // The same place again renders nothing (a new list opened where the view already was).
    const h = list.clientHeight;
    setView((v) => (v.top === top && v.height === h ? v : { top, height: h }));
  };
  useLayoutEffect(() => {
    if (opened.current === s.list.opened) return;
    opened.current = s.list.opened;
    const list = listRef.current;
    if (list) list.scrollTop = 0;
    follow(true);
  });
  // What can move the view over the rows without a scroll: their number and
  // height, the rows element itself, what stands above it. A render that
  // changes none of these (a selection, the reader, a bar) forces no layout.
  const placed = useRef<unknown[]>([]);
  useLayoutEffect(() => {
    const ul: RowsElement | null = rowsRef.current;
    if (ul) ul.listed = rows;
    const list = listRef.current;
    if (list && !list.unsettled) {
      list.unsettled = () => ({
        reloading: p.work.list.reloads.active, stale: p.s.list.threads.filter((r) => p.work.list.fresh.stale(r.id)).map((r) => r.id),
      });
    }
    // One row measured once fixes every row's height (and the paddings).
    if (rowHeight === 0) {
      const row = rowsRef.current?.querySelector('li.mb-row');
      const h = row?.getBoundingClientRect().height ?? 0;
      if (h > 0) setRowHeight(h);
    }
    const now = [ul, rows.length, height, s.list.label, s.search.listed, s.compose.localDrafts.length, s.list.queued.length];
    if (now.length === placed.current.length && now.every((v, i) => v === placed.current[i])) return;
    placed.current = now;
    follow();
  });

  // A newly selected row (by a key, a notification) is scrolled into view,
  // also when it lies beyond the rendered rows: rows share one height, so its
  // place follows from its index; the scroll then moves the rendered rows.
  const revealed = useRef<string | null>(null);
  useLayoutEffect(() => {
    const id = s.selection.thread;
    const list = listRef.current;
    const ul = rowsRef.current;
    if (id === revealed.current || (id !== null && (!list || !ul))) return;
    revealed.current = id;
    const i = id === null ? -1 : rows.findIndex((r) => r.id === id);
    if (!list || !ul || i < 0) return;
    const top = ul.getBoundingClientRect().top - list.getBoundingClientRect().top + list.scrollTop + i * height;
    if (top < list.scrollTop) list.scrollTop = top;
    else if (top + height > list.scrollTop + list.clientHeight) list.scrollTop = top + height - list.clientHeight;
    else return;
    follow();
  });

  // Rows rendered that a change nobody named may have changed are read
  // again (asked for as the rows render, not a frame later); a reload tells
  // which rows to read by the ones rendered.
  const firstShown = rows[shown.start]?.id ?? null;
  const lastShown = rows[shown.end - 1]?.id ?? null;
  useLayoutEffect(() => {
    rowsRendered(p, firstShown, lastShown);
    if (s.search.active) return;
    for (let i = shown.start; i < shown.end; ++i) {
      if (p.work.list.fresh.stale(rows[i]!.id)) { refreshInView(p); return; }
    }
  });
  return { rowsRef, listKind, shown, height, rowHeight, follow };
}

// The next page asked for once the marker after the rows nears the view's
// bottom, the list scrolled to its end.
function usePaging(listRef: { current: ScrollElement | null }, markerRef: { current: HTMLDivElement | null }) {
  const p = usePage();
  const s = p.s;
  const checkPaging = () => {
    const list = listRef.current;
    const marker = markerRef.current;
    if (!list || !marker || list.clientHeight === 0) return;
    const near = marker.getBoundingClientRect().top - list.getBoundingClientRect().bottom <= 80;
    const bottom = list.scrollHeight - list.scrollTop - list.clientHeight <= 120;
    if (near && bottom && s.list.phase === 'idle' && !s.search.active) void pageMore(p);
  };
  useEffect(checkPaging);
  return checkPaging;
}

// The row holding the focus, whose element is not handed to another thread.
function focusedRow(): string | null {
  const at = document.activeElement;
  return at instanceof Element ? at.closest('.mb-row')?.getAttribute('data-thread-id') ?? null : null;
}

function Rows({ rows, win }: { rows: readonly ThreadSummary[]; win: ReturnType<typeof useRowWindow> }) {
  const s = usePage().s;
  const { shown, height, rowHeight } = win;
  const checking = s.selection.checked.length > 0;
  const day = new Date().toDateString();
  const view = rows.slice(shown.start, shown.end);
  // A list replaced whole (a search's answer, each next key's) patches the
  // rendered rows' elements with its rows instead of removing them all and
  // creating others: the frame that shows it lays out and paints changed
  // text, not a new list.
  const keys = useRef({ of: new Map<string, string>(), opened: s.list.opened, kind: win.listKind, made: 0 });
  const k = keys.current;
  const replaced = k.opened !== s.list.opened || k.kind !== win.listKind;
  k.of = rowKeys(k.of, view.map((t) => t.id), replaced, replaced ? focusedRow() : null, () => `r${k.made++}`);
  k.opened = s.list.opened;
  k.kind = win.listKind;
  return (
    <ul ref={win.rowsRef} class={`mb-rows${checking ? ' mb-checking' : ''}${rowHeight ? ' mb-sized' : ''}`}
      data-rows={rows.length}
      style={`padding-top:${shown.start * height}px;padding-bottom:${(rows.length - shown.end) * height}px;${rowHeight ? `--mb-row-height:${rowHeight}px` : ''}`}>
      {view.map((t) => (
        <Row key={k.of.get(t.id)} thread={t} chips={labelChips(t.labels, s.list.labels, 2)} checked={checking && s.selection.checked.includes(t.id)}
          selected={s.selection.thread === t.id} checking={checking} swapSwipe={s.settings.values.swapSwipe} day={day} />
      ))}
    </ul>
  );
}

export function ThreadList() {
  const p = usePage();
  const s = p.s;
  const listRef = useRef<ScrollElement>(null);
  const markerRef = useRef<HTMLDivElement>(null);
  // Filtered once per list, not at every render (a scroll renders again).
  const rows = useMemo(() => (s.list.unreadOnly ? s.list.threads.filter((t) => t.isUnread) : s.list.threads),
    [s.list.threads, s.list.unreadOnly]);
  const win = useRowWindow(rows, listRef);
  const checkPaging = usePaging(listRef, markerRef);
  const pull = usePullToRefresh(s.selection.checked.length === 0 && s.list.phase !== 'loading' && !!s.accounts.current);
  return (
    <section class="mb-list" aria-label="スレッド一覧">
      <div class="mb-list-top">
        <SearchField />
        <Header />
        <Tabs />
      </div>
      <PullIndicator pull={pull} />
      <div class="mb-scroll" ref={listRef} onScroll={() => { win.follow(); checkPaging(); }}
        onWheel={(e) => { if (listRef.current) pull.onWheel(listRef.current.scrollTop, e); }}
        style={{ transform: `translateY(${pull.indicator.offset}px)`, transition: pull.transition }}>
        <LocalDrafts />
        <QueuedSends />
        {rows.length === 0 ? <div class="mb-empty">{emptyText(s.list, s.compose.localDrafts, s.search)}</div> : <Rows rows={rows} win={win} />}
        {s.list.phase === 'paging' && <div class="mb-paging">続きを読み込み中…</div>}
        {rows.length > 0 && <div class="mb-marker" ref={markerRef} />}
      </div>
    </section>
  );
}
