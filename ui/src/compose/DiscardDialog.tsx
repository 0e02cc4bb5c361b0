// The confirmation before a draft is discarded.

import { Dialog } from '../shell/Dialog.tsx';
import { usePage } from '../shell/context.ts';
import { cancelDiscard, confirmDiscard } from './edit.ts';

export function DiscardDialog() {
  const p = usePage();
  const dlg = p.s.compose.discard;
  if (!dlg) return null;
  return (
    <Dialog title="下書きを破棄しますか？" onClose={() => cancelDiscard(p)} class="cp-discard">
      <p class="cp-discard-subject">{dlg.draft.subject || '（件名なし）'}</p>
      <p>本文と添付を含む下書きを破棄します。この操作は取り消せません。Gmailに保存済みの場合は、次回の同期でそちらも削除します。添付元のファイルは削除しません。</p>
      {dlg.error && <p class="shell-dialog-error" role="alert">{dlg.error}</p>}
      <div class="shell-dialog-buttons">
        <button type="button" disabled={dlg.busy} onClick={() => cancelDiscard(p)}>キャンセル</button>
        <button type="button" class="shell-danger" disabled={dlg.busy} onClick={() => void confirmDiscard(p)}>{dlg.busy ? '破棄中…' : '破棄する'}</button>
      </div>
    </Dialog>
  );
}
