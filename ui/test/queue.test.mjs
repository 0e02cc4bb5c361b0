import { test } from 'node:test';
import assert from 'node:assert/strict';
import { SerialQueue } from '../src/lib/serial.ts';
import { CoalescingRunner } from '../src/lib/runner.ts';

const tick = () => new Promise((r) => setImmediate(r));
function gate() {
  let open;
  const p = new Promise((r) => { open = r; });
  return { p, open };
}

test('jobs run one after another and a failed job does not stop the queue', async () => {
  const q = new SerialQueue();
  const log = [];
  const g = gate();
  const first = q.run(async () => { log.push('a start'); await g.p; log.push('a end'); });
  const second = q.run(async () => { log.push('b'); throw 'b failed'; });
  const third = q.run(async () => { log.push('c'); return 3; });
  await tick();
  assert.deepEqual(log, ['a start']);
  assert.equal(q.busy, true);
  g.open();
  await first;
  await assert.rejects(second, (e) => e === 'b failed');
  assert.equal(await third, 3);
  await q.idle();
  assert.deepEqual(log, ['a start', 'a end', 'b', 'c']);
  assert.equal(q.busy, false);
});

test('idle waits for jobs queued while it waits', async () => {
  const q = new SerialQueue();
  const log = [];
  q.run(async () => { await tick(); log.push(1); q.run(async () => { await tick(); log.push(2); }); });
  await q.idle();
  assert.deepEqual(log, [1, 2]);
});

test('triggers during a run give exactly one more run', async () => {
  let runs = 0;
  let g = gate();
  const task = async () => { runs++; await g.p; };
  const r = new CoalescingRunner();
  const done = r.trigger(task);
  for (let i = 0; i < 10; i++) r.trigger(task);
  await tick();
  assert.equal(runs, 1);
  const first = g;
  g = gate();
  first.open();
  await tick();
  assert.equal(runs, 2);
  g.open();
  await done;
  assert.equal(runs, 2);
  assert.equal(r.active, false);
});

test('a trigger after the run starts a new run; a failing task does not stop the runner', async () => {
  let runs = 0;
  const task = async () => { runs++; if (runs === 1) throw new Error('boom'); };
  const r = new CoalescingRunner();
  const orig = console.error;
  console.error = () => {};
  try {
    await r.trigger(task);
    await r.trigger(task);
  } finally {
    console.error = orig;
  }
  assert.equal(runs, 2);
});
