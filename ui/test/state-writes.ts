// Checked by the type check alone, never run: outside its slice's actions
// no module can change the page state, at any depth. Each line below must stay an error;
// should one compile, its directive fails the check.
import type { Page } from '../src/state/page.ts';
import type { SliceSet } from '../src/state/store.ts';
import type { PageState } from '../src/state/types.ts';
import { settingsActions } from '../src/state/settings.ts';

export function writesOutsideTheActions(p: Page, settingsOnly: SliceSet<PageState, 'settings'>): void {
  // @ts-expect-error the raw change of several slices is the page's own
  p.set({ settings: { open: true } });
  // @ts-expect-error the store the views see only reads and subscribes
  p.store.set({ settings: { open: true } });
  // @ts-expect-error a slice's fields are read-only
  p.s.settings.open = true;
  // @ts-expect-error so is the state's record of slices
  p.s.settings = p.s.settings;
  // @ts-expect-error and all the way down: a slice's list,
  p.s.list.threads.push(p.s.list.threads[0]!);
  // @ts-expect-error a row in it,
  p.s.list.threads[0]!.subject = 'x';
  // @ts-expect-error a list in a record in a list,
  p.s.compose.composers[0]!.to.push({ name: '', email: 'a@example.com' });
  // @ts-expect-error a record keyed by id,
  p.s.reader.expanded['m1'] = true;
  // @ts-expect-error a record in a slice,
  p.s.settings.values.theme = 'dark';
  // @ts-expect-error and a list sorted in place
  p.s.selection.checked.sort();
  // @ts-expect-error a slice's setter names no other slice's fields
  settingsOnly({ banner: 'x' });
  settingsActions(settingsOnly).open();
}
