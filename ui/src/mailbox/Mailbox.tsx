// The mailbox: sidebar, list and reader in two or three columns.

import { Component, type ComponentChildren } from 'preact';
import { usePage } from '../shell/context.ts';
import { StatusBar } from '../shell/StatusBar.tsx';
import { Reader } from '../reader/Reader.tsx';
import type { Frozen } from '../state/store.ts';
import type { PageState } from '../state/types.ts';
import { Sidebar } from './Sidebar.tsx';
import { ThreadList } from './ThreadList.tsx';

/**
 * Renders its children again only when one of `deps` changed (compared by
 * identity: a slice the page did not change keeps its object). A column
 * whose state did not change is not rendered for a bar, a reader's load or
 * the other column's changes; its own hooks still render it.
 */
export class Unless extends Component<{ deps: readonly unknown[]; children: ComponentChildren }> {
  override shouldComponentUpdate(next: { deps: readonly unknown[] }): boolean {
    const was = this.props.deps;
    return was.length !== next.deps.length || next.deps.some((d, i) => d !== was[i]);
  }
  override render() { return this.props.children; }
}

/** What the list column reads of the page state. */
export function listDeps(s: Frozen<PageState>): unknown[] {
  return [s.list, s.search, s.selection, s.accounts.current, s.compose.localDrafts, s.compose.notSent,
    s.settings.values.swapSwipe, s.status.offline, s.shell.width,
    // The selection header reads the labels of a checked open thread from the reader.
    s.selection.checked.length > 0 ? s.reader : null];
}

/** What the reader column reads of the page state. */
export const readerDeps = (s: Frozen<PageState>): unknown[] =>
  [s.reader, s.list.labels, s.compose.preparing, s.status.offline, s.accounts.current, s.shell.width];

/** What the sidebar reads of the page state. */
export const sidebarDeps = (s: Frozen<PageState>): unknown[] => [s.accounts, s.status.offline, s.list.labels, s.list.label];

export function Mailbox() {
  const p = usePage();
  const s = p.s;
  const narrow = p.narrow;
  const showReader = !narrow || s.selection.thread !== null;
  const showList = !narrow || s.selection.thread === null;
  return (
    <div class={`mb-root ${narrow ? 'mb-narrow' : 'mb-wide'}`} data-layout={narrow ? 'narrow' : 'wide'}>
      <Unless deps={sidebarDeps(s)}><Sidebar /></Unless>
      <div class="mb-main">
        {s.accounts.authBusy && <div class="mb-adding" role="status">Google でアカウントを追加しています…</div>}
        <div class="mb-columns">
          {showList && <Unless deps={listDeps(s)}><ThreadList /></Unless>}
          {showReader && <Unless deps={readerDeps(s)}><Reader /></Unless>}
        </div>
        <StatusBar />
      </div>
    </div>
  );
}
