import { test, mock } from 'node:test';
import assert from 'node:assert/strict';
import { SerialQueue } from '../src/lib/serial.ts';
import { PendingSaves } from '../src/compose/saver.ts';

const tick = () => new Promise((r) => setImmediate(r));

function saver({ fail = () => null, gate = null } = {}) {
  const saved = [];
  const timedFailures = [];
  const announced = [];
  const s = new PendingSaves({
    queue: new SerialQueue(),
    save: async (d) => {
      saved.push(`${d.localId}:${d.v}`);
      if (gate) await gate.p;
      const e = fail(d);
      if (e) throw e;
    },
    skip: (d) => d.discarded === true,
    onTimedFailure: (e) => timedFailures.push(e),
    onSaved: (d) => announced.push(`${d.localId}:${d.v}`),
  });
  return { s, saved, timedFailures, announced };
}

test('flush with nothing pending saves nothing', async () => {
  const { s, saved } = saver();
  await s.flush();
  assert.deepEqual(saved, []);
});

test('flush saves every pending draft once and empties the table', async () => {
  const { s, saved } = saver();
  s.schedule({ localId: 'a', v: 1 });
  s.schedule({ localId: 'b', v: 1 });
  s.schedule({ localId: 'a', v: 2 });
  await s.flush();
  assert.deepEqual(saved, ['a:2', 'b:1']);
  assert.equal(s.size, 0);
  s.clearTimers();
});

test('a save that keeps failing ends the flush with its text after one attempt', async () => {
  const { s, saved } = saver({ fail: (d) => (d.localId === 'bad' ? 'sqlite: disk I/O error' : null) });
  s.schedule({ localId: 'bad', v: 1 });
  s.schedule({ localId: 'good', v: 1 });
  await assert.rejects(s.flush(), (e) => e === 'sqlite: disk I/O error');
  assert.deepEqual(saved, ['bad:1', 'good:1']);
  assert.equal(s.has('bad'), true, 'the failed draft stays pending');
  assert.equal(s.has('good'), false);
  s.clearTimers();
});

test('a change during a save stays pending, and a flush saves it too', async () => {
  let open;
  const gate = { p: new Promise((r) => { open = r; }) };
  const { s, saved, announced } = saver({ gate });
  s.schedule({ localId: 'a', v: 1 });
  const first = s.save('a');
  await tick();
  s.schedule({ localId: 'a', v: 2 });
  open();
  await first;
  assert.equal(s.get('a')?.v, 2, 'the newer state is still pending');
  assert.deepEqual(announced, [], 'only a save of the newest state is announced');
  await s.flush();
  assert.deepEqual(saved, ['a:1', 'a:2']);
  assert.deepEqual(announced, ['a:2']);
  assert.equal(s.size, 0);
});

test('discarded drafts are not saved but leave the table', async () => {
  const { s, saved } = saver();
  s.schedule({ localId: 'a', v: 1, discarded: true });
  await s.flush();
  assert.deepEqual(saved, []);
  assert.equal(s.size, 0);
});

test('two changes one second apart give one save 1.5 s after the second', async () => {
  mock.timers.enable({ apis: ['setTimeout'] });
  try {
    const { s, saved } = saver();
    s.schedule({ localId: 'a', v: 1 });
    mock.timers.tick(1000);
    s.schedule({ localId: 'a', v: 2 });
    mock.timers.tick(1499);
    await tick();
    assert.deepEqual(saved, []);
    mock.timers.tick(1);
    await tick();
    await tick();
    assert.deepEqual(saved, ['a:2']);
  } finally {
    mock.timers.reset();
  }
});

test('a failed timed save is reported and stays pending', async () => {
  mock.timers.enable({ apis: ['setTimeout'] });
  try {
    const { s, timedFailures } = saver({ fail: () => 'offline' });
    s.schedule({ localId: 'a', v: 1 });
    mock.timers.tick(1500);
    for (let i = 0; i < 4; i++) await tick();
    assert.deepEqual(timedFailures, ['offline']);
    assert.equal(s.has('a'), true);
  } finally {
    mock.timers.reset();
  }
});

test('failed and skipped saves are not announced', async () => {
  const { s, announced } = saver({ fail: (d) => (d.localId === 'bad' ? 'offline' : null) });
  s.schedule({ localId: 'bad', v: 1 });
  s.schedule({ localId: 'gone', v: 1, discarded: true });
  s.schedule({ localId: 'good', v: 1 });
  await assert.rejects(s.flush());
  assert.deepEqual(announced, ['good:1']);
  s.clearTimers();
});
