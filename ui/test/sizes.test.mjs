import { test } from 'node:test';
import assert from 'node:assert/strict';
import { attachmentSize, storageSize } from '../src/lib/sizes.ts';

test('attachment sizes in binary steps', () => {
  const cases = [[0, '0 B'], [1023, '1023 B'], [1024, '1 KB'], [1536, '2 KB'], [1048575, '1024 KB'], [1572864, '1.5 MB'], [26214400, '25.0 MB']];
  for (const [b, want] of cases) assert.equal(attachmentSize(b), want, String(b));
});

test('storage sizes in decimal steps with Japanese number format', () => {
  const cases = [[999, '999 B'], [1500, '1.5 KB'], [1234567, '1.2 MB'], [2000000000, '2 GB'], [-1, '未取得'], [null, '未取得'],
    [0, '0 B'], [1000, '1 KB'], [12345678901, '12.3 GB'], [Number.NaN, '未取得']];
  for (const [b, want] of cases) assert.equal(storageSize(b), want, String(b));
});
