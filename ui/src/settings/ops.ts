// The settings dialog's saves, full re-synchronisation, log and storage.

import type { SettingKey } from '../commands.ts';
import { errorText, withDetail } from '../lib/errors.ts';
import type { Page } from '../state/page.ts';
import type { Settings, Theme } from '../state/types.ts';
import { reloadList } from '../mailbox/list.ts';
import { refreshThread } from '../reader/thread.ts';

export function themeOf(value: string | null): Theme {
  return value === 'light' || value === 'dark' ? value : 'auto';
}

export function applyTheme(theme: Theme): void {
  if (typeof document === 'undefined') return;
  const root = document.documentElement.classList;
  root.toggle('theme-light', theme === 'light');
  root.toggle('theme-dark', theme === 'dark');
}

/** Saves one option; only a successful save changes the page's value. */
export async function saveOption(p: Page, key: SettingKey | 'autostart', value: string | boolean, patch: Partial<Settings>): Promise<void> {
  if (p.s.settings.busy) return;
  p.settings.saveStarted();
  try {
    if (key === 'autostart') await p.invoke('autostart_set', { enabled: value === true });
    else await p.invoke('settings_set', { key, value: String(value) });
    p.settings.saved(patch);
    if (patch.theme) applyTheme(patch.theme);
  } catch (e) {
    p.settings.saveFailed(withDetail('設定を保存できませんでした。再試行してください。', e));
  } finally {
    p.settings.saveEnded();
  }
}

/** "外部画像を自動表示": its own busy flag, failures in the banner. */
export async function saveImagesAuto(p: Page, on: boolean): Promise<void> {
  if (p.s.settings.imagesBusy) return;
  p.settings.imagesStarted();
  try {
    await p.invoke('settings_set', { key: 'images:auto', value: on ? '1' : '0' });
    p.batch(() => { p.settings.saved({ imagesAuto: on }); p.reader.forgetImages(); });
    await refreshThread(p);
  } catch (e) {
    p.fail(e);
  } finally {
    p.settings.imagesEnded();
  }
}

export async function resyncFull(p: Page): Promise<void> {
  const account = p.s.accounts.current;
  if (!account) return;
  const before = JSON.stringify([p.s.list.label, p.s.search.active, p.s.search.query]);
  try {
    await p.invoke('resync_full', { account });
    if (p.accountCurrent(account) && JSON.stringify([p.s.list.label, p.s.search.active, p.s.search.query]) === before) await reloadList(p);
  } catch (e) {
    p.fail(e);
  }
}

export async function openLogs(p: Page): Promise<void> {
  try { await p.invoke('logs_open', {}); } catch (e) { p.fail(e); }
}

const MEASURE_FAILED = '保存容量を取得できませんでした。';

export async function measureStorage(p: Page): Promise<void> {
  const t = p.lanes.start('storage');
  p.settings.measureStarted();
  let size: number | null = null;
  let error = '';
  try {
    const r: unknown = await p.invoke('cache_stats', {});
    if (typeof r === 'number' && Number.isFinite(r) && r >= 0) size = r;
    else error = MEASURE_FAILED;
  } catch (e) {
    error = errorText(e);
  }
  if (!p.lanes.current(t)) return;
  p.settings.measured(size, error);
}

export async function vacuumStorage(p: Page): Promise<void> {
  if (p.s.settings.storage.vacuuming) return;
  p.settings.vacuumStarted();
  try {
    await p.invoke('cache_vacuum', {});
    p.settings.vacuumed('保存領域を整理しました。');
  } catch (e) {
    p.settings.vacuumFailed(errorText(e));
  } finally {
    p.settings.vacuumEnded();
  }
  await measureStorage(p);
}

export function toggleSettings(p: Page): void {
  if (p.s.settings.open) { p.settings.close(); return; }
  p.settings.open();
  if (!p.s.settings.storage.vacuuming) void measureStorage(p);
}
