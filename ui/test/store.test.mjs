// The page state's store: a change names slices and fields; what it does
// not name stays as it was, and each change is seen once; a batch of
// changes is seen once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Store } from '../src/state/store.ts';
import { initialState } from '../src/state/types.ts';

test('a change takes the fields it names, keeps the rest of their slices, the other slices and the slices it leaves as they were, and notifies once', () => {
  const cases = [
    // [change, the slices it replaces, what it reads back]
    [{ status: { banner: 'x' } }, ['status'], (s) => [s.status.banner, s.status.offline], ['x', false]],
    [{ list: { label: 'SENT' }, selection: { checked: ['t1'] } }, ['list', 'selection'],
      (s) => [s.list.label, s.list.phase, s.selection.checked, s.selection.thread], ['SENT', 'idle', ['t1'], null]],
    [(s) => ({ compose: { states: { ...s.compose.states, d1: { savedAt: 5 } } } }), ['compose'], (s) => [s.compose.states], [{ d1: { savedAt: 5 } }]],
    [{}, [], (s) => [s.shell.width], [1280]],
    // Fields set to what they hold: their slice keeps its object.
    [{ status: { banner: '', offline: false } }, [], (s) => [s.status.banner], ['']],
    [{ status: { banner: '' }, list: { label: 'SENT' } }, ['list'], (s) => [s.status.banner, s.list.label], ['', 'SENT']],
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

test('a batch of changes is heard once, after its last change, even when nested or ended by a throw', () => {
  const cases = [
    // [what the batch does, times heard, the banner and label after]
    ['two slices', (st) => { st.set({ status: { banner: 'x' } }); st.set({ list: { label: 'SENT' } }); }, 1, ['x', 'SENT']],
    ['a nested batch', (st) => {
      st.set({ status: { banner: 'x' } });
      st.batch(() => st.set({ list: { label: 'SENT' } }));
      st.set({ status: { banner: 'y' } });
    }, 1, ['y', 'SENT']],
    ['no change', () => {}, 0, ['', 'INBOX']],
    ['a throw after a change', (st) => { st.set({ status: { banner: 'x' } }); throw new Error('stop'); }, 1, ['x', 'INBOX']],
  ];
  for (const [name, changes, heard, want] of cases) {
    const store = new Store(initialState(1280));
    const seen = [];
    store.subscribe(() => seen.push([store.state.status.banner, store.state.list.label]));
    let inside = null;
    try {
      store.batch(() => {
        changes(store);
        inside = seen.length;
      });
    } catch (e) {
      assert.equal(e.message, 'stop', name);
    }
    assert.equal(inside ?? 0, 0, `${name}: nothing heard inside the batch`);
    assert.equal(seen.length, heard, name);
    if (heard > 0) assert.deepEqual(seen.at(-1), want, `${name}: heard with the last change`);
    assert.deepEqual([store.state.status.banner, store.state.list.label], want, name);
  }
});
