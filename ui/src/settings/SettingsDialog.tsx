// The settings dialog.

import type { JSX } from 'preact';
import { storageSize } from '../lib/sizes.ts';
import { addAccount, removeAccount, switchAccount } from '../accounts/ops.ts';
import { Dialog } from '../shell/Dialog.tsx';
import { usePage } from '../shell/context.ts';
import type { Theme } from '../state/types.ts';
import { measureStorage, openLogs, resyncFull, saveImagesAuto, saveOption, toggleSettings, vacuumStorage } from './ops.ts';

type Change = JSX.TargetedEvent<HTMLInputElement | HTMLSelectElement, Event>;

export function SettingsDialog() {
  const p = usePage();
  const s = p.s;
  const o = s.settings.values;
  const busy = s.settings.busy;
  /** The control goes back to the current value; only a successful save changes it. */
  const box = (current: boolean, save: (v: boolean) => void) => (e: Change) => {
    const el = e.currentTarget as HTMLInputElement;
    const wanted = el.checked;
    el.checked = current;
    save(wanted);
  };
  const choice = (current: string, save: (v: string) => void) => (e: Change) => {
    const el = e.currentTarget as HTMLSelectElement;
    const wanted = el.value;
    el.value = current;
    save(wanted);
  };
  const st = s.settings.storage;
  return (
    <Dialog title="設定" onClose={() => toggleSettings(p)} class="st-dialog">
      <section class="st-section">
        <h3>アカウント</h3>
        <ul class="st-accounts">
          {s.accounts.list.map((a) => (
            <li key={a.email}>
              <button type="button" class={a.email === s.accounts.current ? 'st-current' : ''} onClick={() => void switchAccount(p, a.email)}>
                {a.email}{a.unread > 0 && <span class="mb-count">{a.unread}</span>}
              </button>
              {s.accounts.list.length > 1 && <button type="button" onClick={() => void removeAccount(p, a.email)}>削除</button>}
            </li>
          ))}
        </ul>
        <button type="button" disabled={s.accounts.authBusy} onClick={() => void addAccount(p)}>ブラウザでアカウントを追加</button>
      </section>
      <section class="st-section st-options">
        <label><input type="checkbox" checked={o.autostart} disabled={busy}
          onChange={box(o.autostart, (v) => void saveOption(p, 'autostart', v, { autostart: v }))} />ログイン時に起動</label>
        <label><input type="checkbox" checked={o.notify} disabled={busy}
          onChange={box(o.notify, (v) => void saveOption(p, 'notify:enabled', v ? '1' : '0', { notify: v }))} />新着通知</label>
        <label><input type="checkbox" checked={o.swapSwipe} disabled={busy}
          onChange={box(o.swapSwipe, (v) => void saveOption(p, 'swipe:left', v ? '1' : '0', { swapSwipe: v }))} />左右スワイプを入れ替え</label>
        <label><input type="checkbox" checked={o.imagesAuto} disabled={busy || s.settings.imagesBusy}
          onChange={box(o.imagesAuto, (v) => void saveImagesAuto(p, v))} />外部画像を自動表示</label>
        <p class="st-note">迷惑メールでは自動表示しません。画像は配信元から直接読み込むため、接続元IPや開封が伝わる場合があります。オフにすると表示前に確認します。</p>
        <label>同期間隔
          <select value={o.interval === '180' ? '180' : '60'} disabled={busy}
            onChange={choice(o.interval === '180' ? '180' : '60', (v) => void saveOption(p, 'sync:interval', v, { interval: v }))}>
            <option value="60">60 秒</option>
            <option value="180">3 分</option>
          </select>
        </label>
        <label>テーマ
          <select value={o.theme} disabled={busy}
            onChange={choice(o.theme, (v) => void saveOption(p, 'theme', v, { theme: v as Theme }))}>
            <option value="auto">システムに合わせる</option>
            <option value="light">ライト</option>
            <option value="dark">ダーク</option>
          </select>
        </label>
        {s.settings.error && <p class="shell-dialog-error" role="alert">{s.settings.error}</p>}
      </section>
      <section class="st-section">
        <button type="button" disabled={!s.accounts.current} onClick={() => void resyncFull(p)}>フル再同期</button>
        <button type="button" onClick={() => void openLogs(p)}>ログを開く</button>
      </section>
      <section class="st-section st-storage">
        <p>{'保存データ（概算）'}<span class="st-size">{st.measuring ? '計測中…' : storageSize(st.size)}</span></p>
        <p class="st-note">メール DB・更新記録・添付のファイルサイズ合計です。アプリログは含みません。</p>
        <p class="st-note">整理してもメール・下書き・送信待ちは保持します。</p>
        {st.error && (
          <p class="shell-dialog-error">{st.error}
            <button type="button" onClick={() => void measureStorage(p)}>容量を再取得</button></p>
        )}
        <button type="button" disabled={st.vacuuming} onClick={() => void vacuumStorage(p)}>{st.vacuuming ? '整理中…' : '保存領域を整理'}</button>
        {st.message && <p class="st-message" role="status">{st.message}</p>}
        {st.alert && <p class="shell-dialog-error" role="alert">{st.alert}</p>}
      </section>
      <div class="shell-dialog-buttons">
        <button type="button" onClick={() => toggleSettings(p)}>閉じる</button>
      </div>
    </Dialog>
  );
}
