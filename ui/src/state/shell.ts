// The shell slice's changes: the window's width and the keyboard help.

import type { SliceSet } from './store.ts';
import type { PageState } from './types.ts';

export function shellActions(set: SliceSet<PageState, 'shell'>) {
  return {
    resized: (width: number) => set({ width }),
    toggleHelp: () => set((s) => ({ helpOpen: !s.shell.helpOpen })),
    closeHelp: () => set({ helpOpen: false }),
  };
}
