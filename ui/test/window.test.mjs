import { test } from 'node:test';
import assert from 'node:assert/strict';
import { rowKeys, rowWindow, windowWith } from '../src/lib/window.ts';

test('the rows rendered: the viewport and a margin on each side, bounds on the step', () => {
  const cases = [
    // count, row height, top, view height, margin, step => start, end
    [[0, 70, 0, 700, 50, 10], { start: 0, end: 0 }],
    [[30, 70, 0, 700, 50, 10], { start: 0, end: 30 }],
    [[2000, 70, 0, 700, 50, 10], { start: 0, end: 71 }],
    [[2000, 70, -120, 700, 50, 10], { start: 0, end: 71 }],          // a header above the rows
    [[2000, 70, 7000, 700, 50, 10], { start: 50, end: 171 }],        // rows 100..110 in view
    [[2000, 70, 7000 + 9 * 70 + 69, 700, 50, 10], { start: 50, end: 171 }],  // less than a step: the same
    [[2000, 70, 7000 + 10 * 70, 700, 50, 10], { start: 60, end: 181 }],      // a step further
    [[2000, 70, 140000 - 700, 700, 50, 10], { start: 1939, end: 2000 }],     // the end
    [[2000, 70, 10 ** 7, 700, 50, 10], { start: 1939, end: 2000 }],  // past the end (a list just shortened)
    [[2000, 70, 7000, 0, 50, 10], { start: 50, end: 161 }],          // no height: the margin still rendered
  ];
  for (const [args, want] of cases) assert.deepEqual(rowWindow(...args), want, JSON.stringify(args));
});

test('a window moved to hold a row keeps its size and stays within the list', () => {
  assert.deepEqual(windowWith({ start: 0, end: 60 }, 30, 2000, 60), { start: 0, end: 60 });
  assert.deepEqual(windowWith({ start: 0, end: 60 }, 500, 2000, 60), { start: 470, end: 530 });
  assert.deepEqual(windowWith({ start: 0, end: 60 }, 1990, 2000, 60), { start: 1940, end: 2000 });
  assert.deepEqual(windowWith({ start: 100, end: 160 }, 3, 2000, 60), { start: 0, end: 60 });
  assert.deepEqual(windowWith({ start: 0, end: 60 }, 2500, 2000, 60), { start: 0, end: 60 });
});

test('row keys: kept rows keep theirs; a replaced list hands out the keys of rows that left, in order, but not the focused one', () => {
  const was = new Map([['a', 'r0'], ['b', 'r1'], ['c', 'r2'], ['d', 'r3']]);
  const cases = [
    // ids now, reuse, focused => keys in the order rendered (n: a new key)
    [['b', 'x', 'y'], false, null, [['b', 'r1'], ['x', 'n0'], ['y', 'n1']]],       // a scroll: new rows new keys
    [['x', 'y', 'z'], true, null, [['x', 'r0'], ['y', 'r1'], ['z', 'r2']]],        // a swap: the old elements, in place
    [['x', 'c', 'y'], true, null, [['x', 'r0'], ['c', 'r2'], ['y', 'r1']]],        // a row in both keeps its own
    [['x', 'y', 'z', 'v', 'w'], true, null, [['x', 'r0'], ['y', 'r1'], ['z', 'r2'], ['v', 'r3'], ['w', 'n0']]],  // more rows than before
    [['x', 'y'], true, 'a', [['x', 'r1'], ['y', 'r2']]],                             // the focused row's element goes with it
    [[], true, null, []],
  ];
  for (const [ids, reuse, keep, want] of cases) {
    let n = 0;
    const got = rowKeys(was, ids, reuse, keep, () => `n${n++}`);
    assert.deepEqual([...got], want, JSON.stringify([ids, reuse, keep]));
    assert.equal(new Set(got.values()).size, got.size, 'keys unique');
  }
});
