// The root view: owns the page state and lays out the views.

import { useEffect, useState } from 'preact/hooks';
import { currentIsMac } from '../lib/platform.ts';
import type { Page } from '../state/page.ts';
import { SignIn } from '../accounts/SignIn.tsx';
import { Composers } from '../compose/Composers.tsx';
import { DiscardDialog } from '../compose/DiscardDialog.tsx';
import { HelpDialog } from '../keyboard/HelpDialog.tsx';
import { Mailbox } from '../mailbox/Mailbox.tsx';
import { SettingsDialog } from '../settings/SettingsDialog.tsx';
import { PageContext } from './context.ts';
import { startPage } from './boot.ts';
import { TitleBar } from './TitleBar.tsx';

export function Root({ page }: { page: Page }) {
  const [, setVersion] = useState(0);
  useEffect(() => page.store.subscribe(() => setVersion((v) => v + 1)), [page]);
  useEffect(() => startPage(page), [page]);
  const s = page.s;
  const mac = currentIsMac();
  return (
    <PageContext.Provider value={page}>
      <div class={`shell-app${mac ? ' shell-mac' : ''}`}>
        {mac && <TitleBar />}
        <div class="shell-body">{s.accounts.current ? <Mailbox /> : <SignIn />}</div>
        <Composers />
        {s.settings.open && <SettingsDialog />}
        {s.shell.helpOpen && <HelpDialog />}
        {s.compose.discard && <DiscardDialog />}
      </div>
    </PageContext.Provider>
  );
}
