// Fresh sign-ins on the demo where threads are opened while the first
// synchronisation still runs: the process must survive every one (it died in
// WebKit's allocator, "trap invalid opcode" in libjavascriptcoregtk).
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { App, Fake, rowSubjects, signInButton, storeCount, until } from './harness.mjs';

const GENERATED = 200;
const FIRST_PAGE = 50;  // threads the first synchronisation stores
// Every thread's metadata answered half a second late, as over a slow link:
// the first synchronisation then holds the account for tens of seconds, and
// the threads opened meanwhile are answered long after the page last sent
// anything (WebKit lets its script context go after ten quiet seconds).
const SLOW = 'threads.get:500';

// Which of the ten sign-ins this process runs ("3-4"; all ten without it):
// CTest runs them in parts side by side, since each mostly waits on the fake.
const SIGN_INS = 10;
const [FIRST_RUN, LAST_RUN] = (process.env.QUILLORY_E2E_SIGN_INS ?? `1-${SIGN_INS}`).split('-').map(Number);
assert.ok(FIRST_RUN >= 1 && LAST_RUN <= SIGN_INS && FIRST_RUN <= LAST_RUN,
  `QUILLORY_E2E_SIGN_INS: ${process.env.QUILLORY_E2E_SIGN_INS}`);

const rowBodies = (app) => app.driver.execute(
  `return [...document.querySelectorAll('.mb-row .mb-row-body')].slice(0, 8);`);


// Opening threads while the first synchronisation stores the mailbox: once
// crashed the process in WebKit's allocator (heap corruption elsewhere in it).
test(`a thread opened during the first synchronisation, fresh sign-ins ${FIRST_RUN} to ${LAST_RUN} of ${SIGN_INS}`, async () => {
  let duringSync = 0;
  for (let run = FIRST_RUN; run <= LAST_RUN; ++run) {
    process.stderr.write(`e2e_firstday: sign-in ${run}\n`);
    const fake = await Fake.start({ generate: GENERATED, slow: SLOW });
    const app = await App.start({ fake, keyring: true });
    try {
      const d = app.driver;
      await d.click(await signInButton(app));
      const rows = await until('the first rows', async () => {
        assert.ok(app.alive(), `the demo died during the sign-in (sign-in ${run})`);
        const r = await rowBodies(app);
        return r.length >= 3 ? r : null;
      }, { limitMs: 120_000 });
      const stored = storeCount(app, 'SELECT COUNT(*) FROM threads');
      for (const row of rows.slice(0, 3)) {
        await d.click(row);
        await until('the body', () => d.execute(
          `return [...document.querySelectorAll('iframe.rd-frame')]
             .some((f) => (f.contentDocument?.body?.textContent ?? '').trim() !== '');`));
        assert.ok(app.alive(), `the demo died after opening a thread (sign-in ${run})`);
      }
      // The first page of the inbox stored, the warm-up of the other labels
      // and the body prefetch under way: the process still runs.
      await until('the first page stored', () => storeCount(app, 'SELECT COUNT(*) FROM threads') >= FIRST_PAGE, { everyMs: 250 });
      if (stored < FIRST_PAGE) ++duringSync;
      assert.ok(app.alive(), `the demo died during the first synchronisation (sign-in ${run})`);
      // The last thread opened once more, after the synchronisation.
      await d.click((await rowBodies(app))[0]);
      assert.ok(app.alive(), `the demo died (sign-in ${run})`);
      assert.ok((await rowSubjects(app)).length > 0);
    } finally {
      await app.stop();
      await fake.stop();
    }
  }
  process.stderr.write(`e2e_firstday: ${duringSync} of ${LAST_RUN - FIRST_RUN + 1} opened before the first page was stored\n`);
});

