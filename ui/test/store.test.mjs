// The page state's store: a change names slices and fields; what it does
// not name stays as it was, and each change is seen once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Store } from '../src/state/store.ts';
import { initialState } from '../src/state/types.ts';

test('a change takes the fields it names, keeps the rest of their slices and the other slices, and notifies once', () => {
  const cases = [
    // [change, the slices it replaces, what it reads back]
    [{ status: { banner: 'x' } }, ['status'], (s) => [s.status.banner, s.status.offline], ['x', false]],
    [{ list: { label: 'SENT' }, selection: { checked: ['t1'] } }, ['list', 'selection'],
      (s) => [s.list.label, s.list.phase, s.selection.checked, s.selection.thread], ['SENT', 'idle', ['t1'], null]],
    [(s) => ({ compose: { savedAt: { ...s.compose.savedAt, d1: 5 } } }), ['compose'], (s) => [s.compose.savedAt], [{ d1: 5 }]],
    [{}, [], (s) => [s.shell.width], [1280]],
  ];
  for (const [change, replaced, read, want] of cases) {
    const store = new Store(initialState(1280));
    const before = store.state;
    let seen = 0;
    store.subscribe(() => { seen++; });
    store.set(change);
    const after = store.state;
    assert.equal(seen, 1);
    assert.notEqual(after, before);
    for (const k of Object.keys(before)) assert.equal(after[k] === before[k], !replaced.includes(k), `${replaced} ${k}`);
    assert.deepEqual(read(after), want);
    assert.deepEqual(read(before), read(new Store(initialState(1280)).state), 'the old state is not changed');
  }
});
