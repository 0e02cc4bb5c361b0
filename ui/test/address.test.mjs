import { test } from 'node:test';
import assert from 'node:assert/strict';
import { addRecipient, parseAddress } from '../src/lib/address.ts';

test('typed addresses', () => {
  const cases = [
    ['a@b.co', { name: 'a@b.co', email: 'a@b.co' }],
    ['  a@b.co  ', { name: 'a@b.co', email: 'a@b.co' }],
    ['山田 太郎 <taro@example.jp>', { name: '山田 太郎', email: 'taro@example.jp' }],
    ['"Doe, John" <john@x.org>', { name: 'Doe, John', email: 'john@x.org' }],
    ['<only@x.org>', { name: 'only@x.org', email: 'only@x.org' }],
    ['a@b.c.d', { name: 'a@b.c.d', email: 'a@b.c.d' }],
    ['foo', null], ['', null], ['   ', null], ['a@b', null], ['a b@c.d', null], ['a@@b.c', null],
    ['a@b.', null], ['@b.c', null], ['Name <a@b>', null], ['a<b@c.d', null],
  ];
  for (const [text, want] of cases) assert.deepEqual(parseAddress(text), want, text);
  assert.deepEqual(parseAddress('hanako@x.jp', '花子'), { name: '花子', email: 'hanako@x.jp' });
});

test('adding an address already listed changes nothing', () => {
  const list = [{ name: 'A', email: 'A@x.com' }];
  assert.deepEqual(addRecipient(list, { name: 'a', email: 'a@X.com' }), list);
  assert.equal(addRecipient(list, { name: 'B', email: 'b@x.com' }).length, 2);
});
