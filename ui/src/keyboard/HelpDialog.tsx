// The keyboard help dialog.

import { currentIsMac } from '../lib/platform.ts';
import { Dialog } from '../shell/Dialog.tsx';
import { usePage } from '../shell/context.ts';

/** Rows of the dialog; without a Mac the ⌘ keys read Ctrl. */
export function helpRows(mac: boolean): [string, string][] {
  const k = (macKeys: string, other: string) => (mac ? macKeys : other);
  return [
    ['j / k', '次 / 前のスレッド'],
    ['Enter / o', '開く'],
    ['u', '一覧に戻る'],
    ['e', 'アーカイブ'],
    ['#', '削除'],
    ['Shift+I / Shift+U', '既読 / 未読'],
    ['s', 'スター'],
    ['l', 'ラベル'],
    ['r / a / f', '返信 / 全員に返信 / 転送'],
    [k('c / ⌘N', 'c / Ctrl+N'), '新規作成'],
    [k('/ / ⌘F', '/ / Ctrl+F'), '検索'],
    ['g i / g s / g t / g d', '受信トレイ / スター / 送信済み / 下書き'],
    [k('⌘Enter', 'Ctrl+Enter'), '送信'],
    ['Esc', '閉じる / 選択解除'],
    [k('⌘1…9', 'Ctrl+1…9'), 'サイドバーのラベル'],
    [k('⌘,', 'Ctrl+,'), '設定'],
    ['?', 'この一覧'],
  ];
}

export function HelpDialog() {
  const p = usePage();
  const close = () => p.shell.closeHelp();
  return (
    <Dialog title="キーボードショートカット" onClose={close} class="kb-help">
      <table class="kb-table">
        <tbody>
          {helpRows(currentIsMac()).map(([keys, label]) => (
            <tr key={keys}><th scope="row"><kbd>{keys}</kbd></th><td>{label}</td></tr>
          ))}
        </tbody>
      </table>
      <div class="shell-dialog-buttons"><button type="button" onClick={close}>閉じる</button></div>
    </Dialog>
  );
}
