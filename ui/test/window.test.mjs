import { test } from 'node:test';
import assert from 'node:assert/strict';
import { rowWindow, windowWith } from '../src/lib/window.ts';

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
