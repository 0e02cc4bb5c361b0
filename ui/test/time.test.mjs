import { test } from 'node:test';
import assert from 'node:assert/strict';
import { formatListTime, japaneseDateTime } from '../src/lib/time.ts';

process.env.TZ = 'Asia/Tokyo';
// Fixed instants written in UTC; Tokyo is UTC+9 without daylight saving.
const jst = (y, mo, d, h, mi, s = 0) => Date.UTC(y, mo - 1, d, h - 9, mi, s);

test('list times around midnight and New Year in local time', () => {
  const cases = [
    // [message, now, expected]
    [jst(2024, 3, 7, 0, 0, 10), jst(2024, 3, 7, 0, 0, 30), '00:00'],
    [jst(2024, 3, 6, 23, 59, 59), jst(2024, 3, 7, 0, 0, 30), '3月6日'],
    [jst(2024, 3, 7, 9, 5), jst(2024, 3, 7, 23, 59), '09:05'],
    [jst(2024, 12, 31, 23, 59, 59), jst(2025, 1, 1, 0, 0, 5), '2024/12/31'],
    [jst(2025, 1, 1, 0, 0, 1), jst(2025, 1, 1, 0, 0, 5), '00:00'],
    [jst(2024, 1, 1, 0, 0), jst(2024, 12, 31, 23, 59), '1月1日'],
    [jst(2023, 3, 7, 12, 0), jst(2024, 3, 7, 12, 0), '2023/03/07'],
    [jst(2024, 10, 15, 18, 30), jst(2024, 10, 16, 1, 0), '10月15日'],
  ];
  for (const [ms, now, want] of cases) assert.equal(formatListTime(ms, now), want, new Date(ms).toISOString());
});

test('the date a quote carries is the Japanese locale default', () => {
  assert.equal(japaneseDateTime(jst(2024, 3, 7, 9, 5, 3)), '2024/3/7 9:05:03');
  assert.equal(japaneseDateTime(jst(2024, 12, 31, 23, 59, 59)), '2024/12/31 23:59:59');
});
