// In Chromium over the real command layer and background workers: the
// offline strip appears at the workers' first failed request, while the
// round's retries still wait on the held clock, and goes at the first answer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { booted, startPage } from './harness.mjs';

const A = 'alice@example.com';
const signedIn = (h) => h.signIn(A, 3);
const offline = (h) => h.page.getByText('オフライン', { exact: true });

test('the service stops: offline shows during the next round\'s first back-off, and goes at its first answer', async (t) => {
  const h = await startPage(t, { before: signedIn });
  await booted(h);
  await h.page.locator('li.mb-row').first().waitFor();
  assert.equal(await offline(h).count(), 0);

  await h.outage(true);
  // The next synchronisation round is due, and the clock then stays put: the
  // round's back-off (1, 2, 4, 8 and 16 s) cannot end, so the strip can only
  // come from its first failed request.
  await h.clock({ advanceMs: 61_000, hold: true });
  await offline(h).waitFor();

  await h.outage(false);
  await h.clock({ advanceMs: 20_000, hold: false });  // the retry after the back-off is answered
  await offline(h).waitFor({ state: 'detached' });
});
