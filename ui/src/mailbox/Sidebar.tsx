// The sidebar: account menu, caption, compose and the labels.

import { useState } from 'preact/hooks';
import { isCategory, sidebarEntries } from '../lib/labels.ts';
import { addAccount, removeAccount, switchAccount } from '../accounts/ops.ts';
import { runCommand } from '../keyboard/dispatch.ts';
import { Avatar } from '../shell/Avatar.tsx';
import { usePage } from '../shell/context.ts';
import { gotoLabel } from './list.ts';

export function Sidebar() {
  const p = usePage();
  const s = p.s;
  const [menu, setMenu] = useState(false);
  const current = s.accounts.list.find((a) => a.email === s.accounts.current);
  const shown = isCategory(s.list.label) ? 'INBOX' : s.list.label;
  const choose = (f: () => void) => () => { setMenu(false); f(); };
  return (
    <nav class="mb-sidebar" aria-label="ラベル">
      <div class="mb-account">
        <button type="button" class="mb-account-button" aria-label="アカウント" aria-expanded={menu}
          onClick={() => setMenu(!menu)}>
          <Avatar name={current?.display_name} email={s.accounts.current} />
        </button>
        <div class="mb-account-text">
          {/* The offline strip sits after the caption, in its line: it covers no control and moves nothing. */}
          <div class="mb-caption">QUILLORY{s.status.offline && <span class="shell-offline" role="status">オフライン</span>}</div>
          <div class="mb-email" title={s.accounts.current ?? ''}>{s.accounts.current}</div>
        </div>
        {menu && (
          <div class="mb-account-menu" role="menu">
            {s.accounts.list.map((a) => (
              <button type="button" role="menuitem" key={a.email} class={a.email === s.accounts.current ? 'mb-current' : ''}
                onClick={choose(() => void switchAccount(p, a.email))}>
                <Avatar name={a.display_name} email={a.email} />
                <span class="mb-menu-email">{a.email}</span>
                {a.unread > 0 && <span class="mb-count">{a.unread}</span>}
              </button>
            ))}
            <button type="button" role="menuitem" disabled={s.accounts.authBusy} onClick={choose(() => void addAccount(p))}>
              ブラウザでアカウントを追加
            </button>
            {s.accounts.list.length > 1 && s.accounts.current && (
              <button type="button" role="menuitem" onClick={choose(() => void removeAccount(p, s.accounts.current!))}>
                このアカウントを削除
              </button>
            )}
          </div>
        )}
      </div>
      <button type="button" class="mb-compose" onClick={() => runCommand(p, { name: 'compose' })}>作成</button>
      <ul class="mb-labels">
        {sidebarEntries(s.list.labels).map((e) => (
          <li key={e.id}>
            <button type="button" class={`mb-label${e.id === shown ? ' mb-label-shown' : ''}`}
              aria-current={e.id === shown ? 'page' : undefined} onClick={() => void gotoLabel(p, e.id)}>
              <span class="mb-label-name">{e.name}</span>
              {e.unread > 0 && <span class="mb-count">{e.unread}</span>}
            </button>
          </li>
        ))}
      </ul>
    </nav>
  );
}
