// The search slice's changes.

import type { SliceSet } from './store.ts';
import type { PageState } from './types.ts';

export function searchActions(set: SliceSet<PageState, 'search'>) {
  return {
    /** A new search text, searched locally. */
    typed: (query: string) => set({ query, mode: 'local' }),
    shown: () => set({ active: true }),
    hidden: () => set({ active: false }),
    /** Enter in the field: the list shows Gmail's results. */
    remote: () => set({ mode: 'remote', active: true }),
    /** A label again: the text and the results gone. */
    cleared: () => set({ query: '', active: false }),
  };
}
