import { test } from 'node:test';
import assert from 'node:assert/strict';
import { undoText } from '../src/lib/undo.ts';

test('undo bar texts', () => {
  const cases = [
    ['archive', 3, '3 件をアーカイブしました'], ['trash', 1, '1 件をゴミ箱に入れました'], ['untrash', 2, '2 件を復元しました'],
    ['read', 4, '4 件を既読にしました'], ['unread', 1, '1 件を未読にしました'], ['star', 1, 'スターを付けました'],
    ['star', 2, '2 件にスターを付けました'], ['unstar', 1, 'スターを外しました'], ['unstar', 5, '5 件のスターを外しました'],
    ['spam', 2, '2 件を迷惑メールにしました'], ['notSpam', 1, '1 件を受信トレイに戻しました'],
    ['label', 3, 'ラベルを更新しました'], ['send', 1, '送信しました'], ['other', 1, '操作しました'],
  ];
  for (const [a, n, want] of cases) assert.equal(undoText(a, n), want);
});
