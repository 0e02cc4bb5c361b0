// Keeping the loaded rows the label's first rows from small answers: the
// changed threads by id, a run of the list after a row, and which rows are
// stale after a change nobody named.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { before, Freshness, mergeChanged, mergeRun } from '../src/lib/merge.ts';
import { thread } from './fake.mjs';

// A row at a last-message time; `v` stands for a changed field.
const at = (id, t, v = '') => thread(id, { lastMessageAt: t, subject: `${id}${v}` });
const ids = (rows) => rows.map((r) => r.id);
// a(50) b(40) c(40) d(30) e(20): c after b at the same time, by id.
const loaded = () => [at('a', 50), at('b', 40), at('c', 40), at('d', 30), at('e', 20)];

test('the list order: newest first, then by thread id', () => {
  assert.equal(before(at('a', 2), at('b', 3)), false);
  assert.equal(before(at('b', 3), at('a', 2)), true);
  assert.equal(before(at('a', 3), at('b', 3)), true);
  assert.equal(before(at('a', 3), at('a', 3)), false);
});

test('changed threads: each leaves its place and takes the one the answer gives it, within the loaded part', () => {
  const cases = [
    // name, changed, answer, bound (the last loaded row; null: the whole label), want
    ['one left the label', ['c'], [], 'e', ['a', 'b', 'd', 'e']],
    ['one got new mail', ['d'], [at('d', 60)], 'e', ['d', 'a', 'b', 'c', 'e']],
    ['a new one between two', ['x'], [at('x', 35)], 'e', ['a', 'b', 'c', 'x', 'd', 'e']],
    ['a new one at an equal time, by id', ['bb'], [at('bb', 40)], 'e', ['a', 'b', 'bb', 'c', 'd', 'e']],
    ['a new one beyond the loaded rows waits for paging', ['x'], [at('x', 10)], 'e', ['a', 'b', 'c', 'd', 'e']],
    ['… unless the whole label is loaded', ['x'], [at('x', 10)], null, ['a', 'b', 'c', 'd', 'e', 'x']],
    ['the last row moves up, the bound stays', ['e'], [at('e', 45)], 'e', ['a', 'e', 'b', 'c', 'd']],
    ['an answered row not named is ignored', ['b'], [at('b', 40), at('z', 45)], 'e', ['a', 'b', 'c', 'd', 'e']],
    ['several at once', ['a', 'c', 'y'], [at('y', 55), at('c', 25)], 'e', ['y', 'b', 'd', 'c', 'e']],
  ];
  for (const [name, changed, answer, bound, want] of cases) {
    const rows = loaded();
    const b = bound === null ? null : rows.find((r) => r.id === bound);
    assert.deepEqual(ids(mergeChanged(rows, new Set(changed), answer, b)), want, name);
  }
});

test('a changed row answered as it was keeps its object; one that differs is the answer', () => {
  const rows = loaded();
  const same = mergeChanged(rows, new Set(['b']), [at('b', 40)], rows[4]);
  assert.equal(same[1], rows[1]);
  const other = mergeChanged(rows, new Set(['b']), [at('b', 40, ' (new)')], rows[4]);
  assert.equal(other[1].subject, 'b (new)');
  assert.equal(other[0], rows[0]);
});

test('a run read again replaces the loaded rows it covers; rows before and beyond it stay', () => {
  const cases = [
    // name, after (a loaded id; null: the top), limit, answer, want, ended
    ['the top, a new row first', null, 3, [at('n', 60), at('a', 50), at('b', 40)], ['n', 'a', 'b', 'c', 'd', 'e'], false],
    ['the top, a row gone from it', null, 3, [at('a', 50), at('c', 40), at('d', 30)], ['a', 'c', 'd', 'e'], false],
    ['a short answer ends the label', null, 10, [at('a', 50), at('d', 30)], ['a', 'd'], true],
    ['an empty answer after a row', 'c', 2, [], ['a', 'b', 'c'], true],
    ['the middle', 'b', 2, [at('c', 40, '+'), at('x', 35)], ['a', 'b', 'c', 'x', 'd', 'e'], false],
    ['the middle, its rows gone', 'b', 2, [at('e', 20), at('f', 15)], ['a', 'b', 'e', 'f'], false],
    ['a row moved into the run from above', 'b', 2, [at('c', 40), at('a', 38)], ['b', 'c', 'a', 'd', 'e'], false],
    ['a row moved into the run from below', 'a', 2, [at('e', 45), at('b', 40)], ['a', 'e', 'b', 'c', 'd'], false],
  ];
  for (const [name, after, limit, answer, want, ended] of cases) {
    const rows = loaded();
    const got = mergeRun(rows, after === null ? null : rows.find((r) => r.id === after), answer, limit);
    assert.deepEqual(ids(got.rows), want, name);
    assert.equal(got.ended, ended, name);
  }
  const rows = loaded();
  const kept = mergeRun(rows, null, [at('a', 50), at('b', 40, '+')], 2).rows;
  assert.equal(kept[0], rows[0], 'an unchanged row keeps its object');
  assert.equal(kept[1].subject, 'b+');
});

test('freshness: all rows fresh until a change nobody named; read rows fresh again; a replaced list starts fresh', () => {
  const f = new Freshness();
  assert.equal(f.stale('a'), false);
  f.staleAll();
  assert.equal(f.stale('a'), true);
  f.read([at('a', 1)]);
  assert.equal(f.stale('a'), false);
  assert.equal(f.stale('b'), true);
  f.staleAll();
  assert.equal(f.stale('a'), true, 'a later change makes a row read before stale again');
  f.reset();
  assert.equal(f.stale('a'), false);
  assert.equal(f.stale('b'), false);
});
