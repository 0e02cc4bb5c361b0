// The selection: the thread the reader shows and the rows checked in the
// list. Below every area module, so any of them may read or change it.

import type { Page } from './page.ts';
import type { PageState } from './types.ts';

/** True when the reader shows the selected thread of the current account. */
export function readerShowsSelected(s: PageState): boolean {
  return !!s.detail && !!s.detailFor && s.detailFor.account === s.account && s.detailFor.threadId === s.selectedThread &&
    s.selectedThread !== null;
}

export function toggleChecked(p: Page, id: string): void {
  p.set((s) => ({ checked: s.checked.includes(id) ? s.checked.filter((x) => x !== id) : [...s.checked, id] }));
}
