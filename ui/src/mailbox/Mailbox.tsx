// The mailbox: sidebar, list and reader in two or three columns.

import { usePage } from '../shell/context.ts';
import { StatusBar } from '../shell/StatusBar.tsx';
import { Reader } from '../reader/Reader.tsx';
import { Sidebar } from './Sidebar.tsx';
import { ThreadList } from './ThreadList.tsx';

export function Mailbox() {
  const p = usePage();
  const s = p.s;
  const narrow = p.narrow;
  const showReader = !narrow || s.selection.thread !== null;
  const showList = !narrow || s.selection.thread === null;
  return (
    <div class={`mb-root ${narrow ? 'mb-narrow' : 'mb-wide'}`} data-layout={narrow ? 'narrow' : 'wide'}>
      <Sidebar />
      <div class="mb-main">
        {s.accounts.authBusy && <div class="mb-adding" role="status">Google でアカウントを追加しています…</div>}
        <div class="mb-columns">
          {showList && <ThreadList />}
          {showReader && <Reader />}
        </div>
        <StatusBar />
      </div>
    </div>
  );
}
