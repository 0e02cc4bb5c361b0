// The accounts slice's changes: the signed-in list, the current account, a
// switch under way and the browser sign-in.

import type { Account } from '../commands.ts';
import type { SliceSet } from './store.ts';
import type { PageState } from './types.ts';

export function accountsActions(set: SliceSet<PageState, 'accounts'>) {
  return {
    listed: (list: Account[]) => set({ list }),
    /** At start: the signed-in accounts and the one shown. */
    started: (list: Account[], current: string | null) => set({ list, current }),
    switching: (email: string) => set({ pending: email }),
    switchFailed: () => set({ pending: null }),
    /** `email` is shown now; `list` when it was asked for with it. */
    entered: (email: string, list?: Account[]) => set({ current: email, pending: null, ...(list ? { list } : {}) }),
    /** The last account was removed. */
    noneLeft: () => set({ current: null, pending: null }),
    signInStarted: () => set({ authBusy: true, signInError: '' }),
    signInFailed: (signInError: string) => set({ signInError }),
    addStarted: () => set({ authBusy: true }),
    authEnded: () => set({ authBusy: false }),
  };
}
