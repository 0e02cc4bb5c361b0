// The selection: the thread the reader shows and the rows checked in the
// list. Below every area module, so any of them may read or change it.

import type { Frozen, SliceSet } from './store.ts';
import type { PageState } from './types.ts';

/** True when the reader shows the selected thread of the current account. */
export function readerShowsSelected(s: Frozen<PageState>): boolean {
  const shown = s.reader.detailFor;
  return !!s.reader.detail && !!shown && shown.account === s.accounts.current && shown.threadId === s.selection.thread &&
    s.selection.thread !== null;
}

export function selectionActions(set: SliceSet<PageState, 'selection'>) {
  return {
    select: (thread: string | null) => set({ thread }),
    toggleChecked: (id: string) =>
      set(({ selection: { checked } }) => ({ checked: checked.includes(id) ? checked.filter((x) => x !== id) : [...checked, id] })),
    clearChecked: () => set((s) => (s.selection.checked.length === 0 ? {} : { checked: [] })),
  };
}
