import { test } from 'node:test';
import assert from 'node:assert/strict';
import { relabel, sameRow } from '../src/lib/rows.ts';

const ROW = {
  thread: {
    id: 't1', subject: '会議の件', snippet: '明日の 10 時から…', lastMessageAt: 1_765_000_000_000, messageCount: 3,
    isUnread: true, isStarred: false, hasAttachment: false,
    participants: [{ name: '山田', email: 'yamada@example.com' }, { name: '', email: 'b@example.com' }],
    labels: ['INBOX', 'UNREAD', 'Label_1'],
  },
  chips: [{ id: 'Label_1', name: '仕事', type: 'user', messagesUnread: 4 }],
  checked: false, selected: false, checking: false, swapSwipe: false, day: 'Wed Dec 16 2026',
};
// A reload's answer: equal values in new objects.
const copy = () => JSON.parse(JSON.stringify(ROW));
const withThread = (change) => { const r = copy(); change(r.thread); return r; };
const withRow = (change) => { const r = copy(); change(r); return r; };

test('a row answered again with the same values is the same row', () => {
  assert.equal(sameRow(ROW, copy()), true);
  // The chip's unread count is not shown.
  assert.equal(sameRow(ROW, withRow((r) => { r.chips[0].messagesUnread = 0; })), true);
});

test('a change of anything a row shows makes it another row', () => {
  const cases = {
    subject: withThread((t) => { t.subject = '会議の件 (再)'; }),
    snippet: withThread((t) => { t.snippet = '明日の 11 時から…'; }),
    time: withThread((t) => { t.lastMessageAt += 60_000; }),
    'message count': withThread((t) => { t.messageCount = 4; }),
    read: withThread((t) => { t.isUnread = false; }),
    star: withThread((t) => { t.isStarred = true; }),
    attachment: withThread((t) => { t.hasAttachment = true; }),
    'a label taken off': withThread((t) => { t.labels.pop(); }),
    'labels in another order': withThread((t) => { t.labels.reverse(); }),
    'sender name': withThread((t) => { t.participants[0].name = '山田 太郎'; }),
    'sender address': withThread((t) => { t.participants[0].email = 'taro@example.com'; }),
    'one participant more': withThread((t) => { t.participants.push({ name: 'C', email: 'c@example.com' }); }),
    'a chip renamed': withRow((r) => { r.chips[0].name = '仕事 2'; }),
    'no chip': withRow((r) => { r.chips = []; }),
    checked: withRow((r) => { r.checked = true; }),
    selected: withRow((r) => { r.selected = true; }),
    'another row checked': withRow((r) => { r.checking = true; }),
    'swipe directions swapped': withRow((r) => { r.swapSwipe = true; }),
    'the next day': withRow((r) => { r.day = 'Thu Dec 17 2026'; }),
  };
  for (const [name, row] of Object.entries(cases)) assert.equal(sameRow(ROW, row), false, name);
});

test('an applied action\'s labels on a row: removed, then added after its own when missing; "UNREAD" and "STARRED" set the flags', () => {
  const cases = [
    // [name, add, remove, labels, isUnread, isStarred]
    ['read', [], ['UNREAD'], ['INBOX', 'Label_1'], false, false],
    ['star', ['STARRED'], [], ['INBOX', 'UNREAD', 'Label_1', 'STARRED'], true, true],
    ['a label it carries added again', ['Label_1'], [], ['INBOX', 'UNREAD', 'Label_1'], true, false],
    ['a label it lacks removed', [], ['Label_2'], ['INBOX', 'UNREAD', 'Label_1'], true, false],
    ['archive', [], ['INBOX'], ['UNREAD', 'Label_1'], true, false],
    ['unstar of a row not starred', [], ['STARRED'], ['INBOX', 'UNREAD', 'Label_1'], true, false],
  ];
  for (const [name, add, remove, labels, isUnread, isStarred] of cases) {
    const before = copy().thread;
    const after = relabel(before, add, remove);
    assert.deepEqual(after, { ...copy().thread, labels, isUnread, isStarred }, name);
    assert.deepEqual(before, copy().thread, `${name}: the row given is left as it was`);
  }
});
