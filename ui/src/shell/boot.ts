// Start-up and tear-down of the page: the boot sequence, the seven events
// and the window's focus and online signals.

import { errorKind, withDetail } from '../lib/errors.ts';
import { stillCurrent } from '../lib/stale.ts';
import type { Page } from '../state/page.ts';
import { DEFAULT_SETTINGS, type Settings } from '../state/types.ts';
import { switchAccount } from '../accounts/ops.ts';
import { loadDrafts } from '../compose/drafts.ts';
import { gotoLabel, openLabel } from '../mailbox/list.ts';
import { requestReload, requestSync } from '../mailbox/sync.ts';
import { dropSend, markSend, watchSends } from '../mailbox/queued.ts';
import { openThread } from '../reader/thread.ts';
import { applyTheme, themeOf } from '../settings/ops.ts';
import { installKeys, runMenuCommand } from '../keyboard/dispatch.ts';
import { refreshFailureBar, removeBar, settleNotSent, showFailureBar } from './status.ts';

export const EXIT_FLUSH_FAILED = '下書きを保存できないため終了しませんでした。再試行してください。';

async function readSettings(p: Page): Promise<void> {
  const get = (key: 'swipe:left' | 'notify:enabled' | 'images:auto' | 'theme' | 'sync:interval') => p.invoke('settings_get', { key });
  const s: Settings = { ...DEFAULT_SETTINGS };
  try {
    s.swapSwipe = (await get('swipe:left')) === '1';
    s.notify = (await get('notify:enabled')) !== '0';
    s.imagesAuto = (await get('images:auto')) !== '0';
    s.theme = themeOf(await get('theme'));
    applyTheme(s.theme);
    s.interval = (await get('sync:interval')) ?? '60';
    s.autostart = await p.invoke('autostart_get', {}).catch(() => false);
  } catch {
    s.swapSwipe = false;
  }
  p.settings.read(s);
}

export async function bootSequence(p: Page): Promise<void> {
  const t = p.lanes.start('account', 'boot');
  try {
    await readSettings(p);
    const accounts = await p.invoke('auth_list_accounts', {});
    if (!p.lanes.current(t)) return;
    const current = accounts.find((a) => a.is_active) ?? accounts[0] ?? null;
    p.accounts.started(accounts, current?.email ?? null);
    if (!current) return;
    await loadDrafts(p, current.email);
    if (!p.lanes.current(t)) return;
    await openLabel(p, 'INBOX');
    if (stillCurrent(p, { token: t, account: current.email })()) void requestSync(p);
  } catch (e) {
    if (p.lanes.current(t)) p.fail(e);
  }
}

async function onNotification(p: Page, account: string, threadId: string | undefined): Promise<void> {
  const t = p.lanes.start('notification');
  if (!p.s.accounts.list.some((a) => a.email === account)) return;
  const still = stillCurrent(p, { token: t, account });
  try {
    if (p.s.accounts.current !== account) await switchAccount(p, account);
    if (!still()) return;
    await gotoLabel(p, 'INBOX');
    if (!still()) return;
    if (threadId) await openThread(p, threadId);
  } catch (e) {
    p.fail(e);
  }
}

function subscribe(p: Page): (() => void)[] {
  const b = p.bridge;
  return [
    b.listen('threads:changed', (ev) => {
      if (ev.account && p.accountCurrent(ev.account)) void requestReload(p, ev);
    }),
    b.listen('op-completed', (ev) => {
      const bar = p.s.status.bar;
      if (bar?.kind === 'failure' && bar.account === ev.account && bar.opId === ev.opId) {
        removeBar(p);
        refreshFailureBar(p, ev.account).catch(() => {});
      }
      dropSend(p, ev.account, ev.opId);
    }),
    b.listen('op-failed', (ev) => {
      markSend(p, ev.account, ev.opId, ev.error);
      if (ev.account === p.s.accounts.current) showFailureBar(p, ev);
    }),
    b.listen('net-offline', (offline) => p.status.network(offline)),
    b.listen('menu-command', (id) => runMenuCommand(p, id)),
    b.listen('draft-flush', (exit) => {
      p.saves.flush().then(
        () => { if (exit) return p.invoke('app_finish_exit', {}).then(() => undefined); },
        (e) => p.status.showBanner(withDetail(EXIT_FLUSH_FAILED, e), errorKind(e)),
      ).catch((e) => p.fail(e));
    }),
    b.listen('notification-activated', (ev) => { void onNotification(p, ev.account, ev.threadId ?? undefined); }),
  ];
}

/** Mounts the page's machinery; returns the tear-down. */
export function startPage(p: Page): () => void {
  const onResize = () => p.shell.resized(window.innerWidth);
  window.addEventListener('resize', onResize);
  void bootSequence(p);
  const unlisten = [...subscribe(p), watchSends(p)];
  p.onDraftSaved = (d) => settleNotSent(p, d.account, d.localId);
  // Events that arrive before this are dropped; a driver waits for the mark.
  const root = typeof document === 'undefined' ? null : document.documentElement;
  if (root) root.dataset.listening = 'true';
  p.invoke('net_offline', {}).then((offline) => p.status.network(offline), () => {});
  // A store found damaged at start-up was replaced: say so, once.
  p.invoke('settings_get', { key: 'store:replaced-notice' }).then((text) => { if (text) p.status.showBanner(text); }, () => {});
  const onFocus = () => { void requestSync(p); };
  const onOnline = () => { void requestSync(p, true); };
  window.addEventListener('focus', onFocus);
  window.addEventListener('online', onOnline);
  const removeKeys = installKeys(p);
  return () => {
    for (const u of unlisten) u();
    p.onDraftSaved = () => {};
    if (root) delete root.dataset.listening;
    window.removeEventListener('resize', onResize);
    window.removeEventListener('focus', onFocus);
    window.removeEventListener('online', onOnline);
    removeKeys();
    void p.saves.flush().catch(() => {}).finally(() => p.saves.clearTimers());
    if (p.work.bar.timer !== null) clearTimeout(p.work.bar.timer);
  };
}
