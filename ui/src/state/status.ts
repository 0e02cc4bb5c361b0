// The status slice's changes: the banner, the network state, the status bar.

import type { SliceSet } from './store.ts';
import type { PageState, StatusBar } from './types.ts';

export function statusActions(set: SliceSet<PageState, 'status'>) {
  return {
    showBanner: (banner: string) => set({ banner }),
    clearBanner: () => set({ banner: '' }),
    /** Appends to the banner after a line break when it holds text. */
    appendBanner: (text: string) => set((s) => ({ banner: s.status.banner ? `${s.status.banner}\n${text}` : text })),
    network: (offline: boolean) => set({ offline }),
    showBar: (bar: StatusBar) => set({ bar }),
    removeBar: () => set({ bar: null }),
  };
}
