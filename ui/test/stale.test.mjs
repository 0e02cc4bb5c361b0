// The stale-answer guard over a real page context: what happened after the
// request was made decides whether its answer may still change the page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Page } from '../src/state/page.ts';
import { stillCurrent } from '../src/lib/stale.ts';
import { fakeBridge } from './fake.mjs';

const A = 'a@x.com';
const B = 'b@x.com';

test('an answer stays current until a newer request, another account or its own condition says otherwise', () => {
  const cases = [
    // [what happened after the request, its guard's options besides account and token, still current]
    ['nothing', {}, true],
    ['a newer request on the same lane', {}, false, (p) => p.lanes.start('list')],
    ['its lane cancelled', {}, false, (p) => p.lanes.cancel('list')],
    ['a request on another lane', {}, true, (p) => p.lanes.start('detail')],
    ['another account current', {}, false, (p) => p.set({ accounts: { current: B } })],
    ['a switch to another account pending', {}, false, (p) => p.set({ accounts: { pending: B } })],
    ['a switch to its own account pending', {}, true, (p) => p.set({ accounts: { pending: A } })],
    ['the key it must carry changed', { key: (p) => p.s.list.label }, false, (p) => p.set({ list: { label: 'SENT' } })],
    ['the key it must carry unchanged', { key: (p) => p.s.list.label }, true, (p) => p.set({ search: { query: 'x' } })],
    ['its own condition no longer true', { also: (p) => p.s.selection.thread === 't1' }, false, (p) => p.set({ selection: { thread: 't2' } })],
  ];
  for (const [what, options, want, after = () => {}] of cases) {
    const p = new Page(fakeBridge({}), 1280);
    p.set({ accounts: { current: A }, list: { label: 'INBOX' }, selection: { thread: 't1' } });
    const t = p.lanes.start('list', 'INBOX');
    const fresh = stillCurrent(p, {
      token: t, account: A,
      ...(options.key ? { key: () => options.key(p) } : {}),
      ...(options.also ? { also: () => options.also(p) } : {}),
    });
    assert.equal(fresh(), true, `${what}: before`);
    after(p);
    assert.equal(fresh(), want, what);
  }
});

test('without a token only the account and the condition count', () => {
  const p = new Page(fakeBridge({}), 1280);
  p.set({ accounts: { current: A } });
  let open = true;
  const fresh = stillCurrent(p, { account: A, also: () => open });
  p.lanes.cancel('list');
  assert.equal(fresh(), true);
  open = false;
  assert.equal(fresh(), false);
  open = true;
  p.set({ accounts: { current: null } });
  assert.equal(fresh(), false);
});
