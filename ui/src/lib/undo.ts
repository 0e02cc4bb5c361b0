// Texts of the undo bar.

export type ActionKind = 'archive' | 'trash' | 'untrash' | 'read' | 'unread' | 'star' | 'unstar' | 'spam' | 'notSpam' | 'label' | 'send';

const ENDINGS: Partial<Record<ActionKind, string>> = {
  archive: 'をアーカイブしました',
  trash: 'をゴミ箱に入れました',
  untrash: 'を復元しました',
  read: 'を既読にしました',
  unread: 'を未読にしました',
  spam: 'を迷惑メールにしました',
  notSpam: 'を受信トレイに戻しました',
};

export function undoText(action: string, count: number): string {
  const ending = ENDINGS[action as ActionKind];
  if (ending) return `${count} 件${ending}`;
  switch (action) {
    case 'star': return count === 1 ? 'スターを付けました' : `${count} 件にスターを付けました`;
    case 'unstar': return count === 1 ? 'スターを外しました' : `${count} 件のスターを外しました`;
    case 'label': return 'ラベルを更新しました';
    case 'send': return '送信しました';
    default: return '操作しました';
  }
}
