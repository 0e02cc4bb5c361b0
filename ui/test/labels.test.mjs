import { test } from 'node:test';
import assert from 'node:assert/strict';
import { categoryTabs, labelChips, listTitle, resolveCategory, resolveReloadLabel, sidebarEntries } from '../src/lib/labels.ts';

const user = (id, name) => ({ id, name, type: 'user', messagesUnread: 0 });
const sys = (id, unread = 0) => ({ id, name: id, type: 'system', messagesUnread: unread });
const LABELS = [sys('INBOX', 4), sys('IMPORTANT'), user('Label_1', '仕事'), user('Label_2', '家族'), user('Label_3', '旅行'),
  sys('CATEGORY_SOCIAL', 2), { id: 'Label_9', name: 'システム風', type: 'system', messagesUnread: 0 }];

test('chips: user labels only, in the thread order, at most the limit', () => {
  const cases = [
    [['INBOX', 'UNREAD', 'Label_2', 'Label_1'], 2, ['家族', '仕事']],
    [['Label_3', 'Label_2', 'Label_1'], 2, ['旅行', '家族']],
    [['STARRED', 'SENT', 'DRAFT', 'SPAM', 'TRASH', 'IMPORTANT', 'CHAT', 'CATEGORY_SOCIAL', 'CATEGORY_X'], 2, []],
    [['Label_9', 'Unknown', 'Label_1'], 2, ['仕事']],
    [['Label_3', 'Label_2', 'Label_1'], 8, ['旅行', '家族', '仕事']],
    [[], 2, []],
  ];
  for (const [ids, max, names] of cases) assert.deepEqual(labelChips(ids, LABELS, max).map((l) => l.name), names, ids.join());
});

test('category tabs exist only with two present categories', () => {
  assert.deepEqual(categoryTabs(LABELS), []);
  const two = [...LABELS, sys('CATEGORY_PERSONAL', 1)];
  assert.deepEqual(categoryTabs(two).map((t) => [t.id, t.name, t.unread]),
    [['CATEGORY_PERSONAL', 'メイン', 1], ['CATEGORY_SOCIAL', 'ソーシャル', 2]]);
  assert.equal(resolveCategory('CATEGORY_SOCIAL', LABELS), 'INBOX');
  assert.equal(resolveCategory('CATEGORY_SOCIAL', two), 'CATEGORY_SOCIAL');
  assert.equal(resolveCategory('CATEGORY_FORUMS', two), 'INBOX');
});

test('reloads fall back to INBOX for unknown labels', () => {
  assert.equal(resolveReloadLabel('SENT', LABELS), 'SENT');
  assert.equal(resolveReloadLabel('Label_2', LABELS), 'Label_2');
  assert.equal(resolveReloadLabel('Label_gone', LABELS), 'INBOX');
});

test('sidebar: the seven system labels in order, then user labels', () => {
  const e = sidebarEntries(LABELS);
  assert.deepEqual(e.map((x) => x.name), ['受信トレイ', 'スター付き', '送信済み', '下書き', 'すべてのメール', '迷惑メール', 'ゴミ箱', '仕事', '家族', '旅行']);
  assert.equal(e[0].unread, 4);
  assert.equal(e[1].unread, 0);
  assert.equal(listTitle('CATEGORY_SOCIAL', LABELS), '受信トレイ');
  assert.equal(listTitle('Label_1', LABELS), '仕事');
  assert.equal(listTitle('Label_gone', LABELS), '受信トレイ');
  assert.equal(listTitle('TRASH', LABELS), 'ゴミ箱');
});
