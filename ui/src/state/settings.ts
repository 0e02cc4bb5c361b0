// The settings slice's changes: the dialog, the saved values and the storage
// measurement.

import type { SliceSet } from './store.ts';
import type { PageState, Settings, Storage } from './types.ts';

export function settingsActions(set: SliceSet<PageState, 'settings'>) {
  const storage = (part: Partial<Storage> | ((st: Storage) => Partial<Storage>)) =>
    set((s) => ({ storage: { ...s.settings.storage, ...(typeof part === 'function' ? part(s.settings.storage) : part) } }));
  return {
    /** Opens the dialog without the storage messages of the last time. */
    open: () => set((s) => ({ open: true, error: '', storage: { ...s.settings.storage, message: '', alert: '', error: '' } })),
    close: () => set({ open: false }),
    read: (values: Settings) => set({ values }),
    saveStarted: () => set({ busy: true, error: '' }),
    saved: (values: Partial<Settings>) => set((s) => ({ values: { ...s.settings.values, ...values } })),
    saveFailed: (error: string) => set({ error }),
    saveEnded: () => set({ busy: false }),
    imagesStarted: () => set({ imagesBusy: true }),
    imagesEnded: () => set({ imagesBusy: false }),
    measureStarted: () => storage({ measuring: true, error: '' }),
    /** A failed measurement keeps the size measured before. */
    measured: (size: number | null, error: string) => storage((st) => ({ measuring: false, error, size: error ? st.size : size })),
    vacuumStarted: () => storage({ vacuuming: true, message: '', alert: '' }),
    vacuumed: (message: string) => storage({ message }),
    vacuumFailed: (alert: string) => storage({ alert }),
    vacuumEnded: () => storage({ vacuuming: false }),
  };
}
