// The status slice's changes: the banner, the network state, the status bar.

import type { ErrorKind } from '../lib/errors.ts';
import type { SliceSet } from './store.ts';
import type { PageState, StatusBar } from './types.ts';

export function statusActions(set: SliceSet<PageState, 'status'>) {
  return {
    /** `kind`: the failure's, when the banner shows one. */
    showBanner: (banner: string, kind?: ErrorKind) => set({ banner, bannerKinds: kind ? [kind] : [] }),
    clearBanner: () => set({ banner: '', bannerKinds: [] }),
    /** Appends to the banner after a line break when it holds text. */
    appendBanner: (text: string, kind?: ErrorKind) => set((s) => ({
      banner: s.status.banner ? `${s.status.banner}\n${text}` : text,
      bannerKinds: [...(s.status.banner ? s.status.bannerKinds : []), ...(kind ? [kind] : [])],
    })),
    network: (offline: boolean) => set({ offline }),
    showBar: (bar: StatusBar) => set({ bar }),
    removeBar: () => set({ bar: null }),
  };
}
