// The search slice's changes.

import type { SliceSet } from './store.ts';
import type { PageState } from './types.ts';

export function searchActions(set: SliceSet<PageState, 'search'>) {
  return {
    /** A new search text, searched locally; the list changes once its answer is in. */
    typed: (query: string) => set({ query, mode: 'local', active: true }),
    /** The local search's answer or failure is in. */
    listed: () => set({ listed: true }),
    hidden: () => set({ active: false, listed: false }),
    /** Enter in the field: the list shows Gmail's results. */
    remote: () => set({ mode: 'remote', active: true, listed: true }),
    /** A label again: the text and the results gone. */
    cleared: () => set({ query: '', active: false, listed: false }),
  };
}
