// The selection: the thread the reader shows and the rows checked in the
// list. Below every area module, so any of them may read or change it.

import type { Page } from './page.ts';
import type { PageState } from './types.ts';

/** True when the reader shows the selected thread of the current account. */
export function readerShowsSelected(s: PageState): boolean {
  return !!s.reader.detail && !!s.reader.detailFor && s.reader.detailFor.account === s.accounts.current && s.reader.detailFor.threadId === s.selection.thread &&
    s.selection.thread !== null;
}

export function toggleChecked(p: Page, id: string): void {
  p.set((s) => ({ selection: { checked: s.selection.checked.includes(id) ? s.selection.checked.filter((x) => x !== id) : [...s.selection.checked, id] } }));
}
