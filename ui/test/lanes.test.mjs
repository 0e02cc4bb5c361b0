import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Lanes } from '../src/lib/lanes.ts';

test('a newer request of the same lane makes the older token stale', () => {
  const lanes = new Lanes();
  const a = lanes.start('list', 'k1');
  assert.equal(lanes.current(a), true);
  const b = lanes.start('list', 'k2');
  assert.equal(lanes.current(a), false);
  assert.equal(lanes.current(b), true);
});

test('lanes are independent and cancelling gives no token', () => {
  const lanes = new Lanes();
  const list = lanes.start('list');
  const detail = lanes.start('detail');
  lanes.cancel('detail');
  assert.equal(lanes.current(list), true);
  assert.equal(lanes.current(detail), false);
  const again = lanes.start('detail');
  assert.equal(lanes.current(again), true);
});

test('a compared key must be unchanged', () => {
  const lanes = new Lanes();
  const t = lanes.start('bootstrap', '["mailbox","a@x.com","INBOX"]');
  assert.equal(lanes.current(t, '["mailbox","a@x.com","INBOX"]'), true);
  assert.equal(lanes.current(t, '["mailbox","a@x.com","SENT"]'), false);
  assert.equal(lanes.current(t, '["search","a@x.com","INBOX"]'), false);
});
