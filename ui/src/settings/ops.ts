// The settings dialog's saves, full re-synchronisation, log and storage.

import type { SettingKey } from '../commands.ts';
import { errorDetail, errorText } from '../lib/errors.ts';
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
  if (p.s.settingsBusy) return;
  p.set({ settingsBusy: true, settingsError: '' });
  try {
    if (key === 'autostart') await p.invoke('autostart_set', { enabled: value === true });
    else await p.invoke('settings_set', { key, value: String(value) });
    p.set((s) => ({ settings: { ...s.settings, ...patch } }));
    if (patch.theme) applyTheme(patch.theme);
  } catch (e) {
    p.set({ settingsError: '設定を保存できませんでした。再試行してください。' + errorDetail(e) });
  } finally {
    p.set({ settingsBusy: false });
  }
}

/** "外部画像を自動表示": its own busy flag, failures in the banner. */
export async function saveImagesAuto(p: Page, on: boolean): Promise<void> {
  if (p.s.imagesBusy) return;
  p.set({ imagesBusy: true });
  try {
    await p.invoke('settings_set', { key: 'images:auto', value: on ? '1' : '0' });
    p.set((s) => ({ settings: { ...s.settings, imagesAuto: on }, allowedImages: [] }));
    await refreshThread(p);
  } catch (e) {
    p.fail(e);
  } finally {
    p.set({ imagesBusy: false });
  }
}

export async function resyncFull(p: Page): Promise<void> {
  const account = p.s.account;
  if (!account) return;
  const before = JSON.stringify([p.s.label, p.s.searching, p.s.query]);
  try {
    await p.invoke('resync_full', { account });
    if (p.accountCurrent(account) && JSON.stringify([p.s.label, p.s.searching, p.s.query]) === before) await reloadList(p);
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
  p.set((s) => ({ storage: { ...s.storage, measuring: true, error: '' } }));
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
  p.set((s) => ({ storage: { ...s.storage, measuring: false, error, size: error ? s.storage.size : size } }));
}

export async function vacuumStorage(p: Page): Promise<void> {
  if (p.s.storage.vacuuming) return;
  p.set((s) => ({ storage: { ...s.storage, vacuuming: true, message: '', alert: '' } }));
  try {
    await p.invoke('cache_vacuum', {});
    p.set((s) => ({ storage: { ...s.storage, message: '保存領域を整理しました。' } }));
  } catch (e) {
    p.set((s) => ({ storage: { ...s.storage, alert: errorText(e) } }));
  } finally {
    p.set((s) => ({ storage: { ...s.storage, vacuuming: false } }));
  }
  await measureStorage(p);
}

export function toggleSettings(p: Page): void {
  if (p.s.settingsOpen) { p.set({ settingsOpen: false }); return; }
  p.set((s) => ({ settingsOpen: true, settingsError: '', storage: { ...s.storage, message: '', alert: '', error: '' } }));
  if (!p.s.storage.vacuuming) void measureStorage(p);
}
