// The reader slice's changes: the open thread, its folds, menus and image
// choices.

import type { ThreadDetail } from '../commands.ts';
import type { SliceSet } from './store.ts';
import { emptyReader, type PageState } from './types.ts';

export function readerActions(set: SliceSet<PageState, 'reader'>) {
  return {
    closed: () => set(emptyReader()),
    /** A thread begins to load: what the reader showed is forgotten. */
    opening: () => set(emptyReader(true)),
    loaded: (detail: ThreadDetail, detailFor: { account: string; threadId: string }) => set({ detail, detailFor, loading: false }),
    failed: () => set({ detail: null, detailFor: null, loading: false }),
    refreshing: () => set({ loading: true }),
    refreshed: (detail: ThreadDetail) => set({ detail, loading: false }),
    refreshFailed: () => set({ loading: false }),
    allowImages: (messageId: string) => set((s) => ({ allowedImages: [...s.reader.allowedImages, messageId] })),
    /** Remote images were switched on or off for every message. */
    forgetImages: () => set({ allowedImages: [] }),
    toggleExpanded: (id: string, dflt: boolean) =>
      set(({ reader: { expanded } }) => ({ expanded: { ...expanded, [id]: !(expanded[id] ?? dflt) } })),
    openGroup: (key: string) => set((s) => ({ openGroups: { ...s.reader.openGroups, [key]: true } })),
    openPicker: () => set({ pickerOpen: true }),
    closePicker: () => set({ pickerOpen: false }),
    togglePicker: () => set((s) => ({ pickerOpen: !s.reader.pickerOpen })),
    toggleMore: () => set((s) => ({ moreOpen: !s.reader.moreOpen })),
    closeMore: () => set({ moreOpen: false }),
  };
}
