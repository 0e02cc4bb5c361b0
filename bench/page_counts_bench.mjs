// The sidebar's unread count after opening an unread thread, run by hand
// (not in CTest):
//   node bench/page_counts_bench.mjs [build-dir] [--repeat N]
// The page harness with one seeded account (its workers stopped, so only
// the page's own commands change the counts), in Debian's headless
// Chromium. Each run clicks the next unread inbox row and measures, from
// the moment the page's script read thread_mark_read's answer:
//   sidebar: the inbox's count in the sidebar changed (a MutationObserver);
//   painted: the task after the next animation frame once it changed;
//   frames:  animation frames begun between the answer and that change
//            (0: the change came in the frame after the answer).
// Beside it the round trip of the counts' read after the answer (labels_list
// and auth_list_accounts, asked for together; the sidebar does not wait for
// it, the store's counts it brings replace the page's), once it has answered.
import { resolve } from 'node:path';
import { cpus, loadavg } from 'node:os';

const argv = process.argv.slice(2);
const repeatAt = argv.indexOf('--repeat');
const REPEAT = repeatAt >= 0 ? Number(argv.splice(repeatAt, 2)[1]) : 20;
if (argv[0]) process.env.QUILLORY_UI_HARNESS ??= resolve(argv[0], 'tests/ui/ui_harness');
const { startHarness } = await import('../tests/ui/harness.mjs');
const { seedMailbox } = await import('../tests/ui/seed.mjs');

const ACCOUNT = 'alice@example.com';

// Before the page's own scripts: each command's answer as the page read it,
// a frame counter, and a watch on the sidebar's inbox count.
function instrument() {
  const b = (window.__bench = { calls: [], frames: 0 });
  const frame = () => { ++b.frames; requestAnimationFrame(frame); };
  requestAnimationFrame(frame);
  const fetch0 = window.fetch.bind(window);
  window.fetch = async (input, init) => {
    if (String(input) !== '/ipc') return fetch0(input, init);
    const call = { cmd: JSON.parse(init.body).cmd, start: performance.now(), end: 0, frames: 0 };
    b.calls.push(call);
    const res = await fetch0(input, init);
    const text0 = res.text.bind(res);
    res.text = async () => {
      const text = await text0();
      call.end = performance.now();
      call.frames = b.frames;
      return text;
    };
    return res;
  };
  const inboxCount = () => {
    const entry = [...document.querySelectorAll('.mb-label')].find((e) => e.querySelector('.mb-label-name')?.textContent === '受信トレイ');
    return Number(entry?.querySelector('.mb-count')?.textContent ?? 0);
  };
  // Resolves once the count differs from `from`: when it was seen, the
  // frame counter then, and the task after the next frame.
  b.changed = (from) => new Promise((done) => {
    const observer = new MutationObserver(() => {
      if (inboxCount() === from) return;
      observer.disconnect();
      const seen = { at: performance.now(), frames: b.frames };
      requestAnimationFrame(() => {
        const ch = new MessageChannel();
        ch.port1.onmessage = () => done({ ...seen, painted: performance.now() });
        ch.port2.postMessage(0);
      });
    });
    observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  });
  b.inboxCount = inboxCount;
}

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const mid = s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
  const p95 = s[Math.min(s.length - 1, Math.ceil(s.length * 0.95) - 1)];
  return { median: mid, p95, min: s[0], max: s[s.length - 1] };
};

const h = await startHarness();
try {
  const seed = await seedMailbox(h, ACCOUNT, { inbox: 2 * (REPEAT + 1) + 2, trashed: 0, categories: [] });
  const page = await h.open({ initScript: instrument });
  const unread = seed.inbox.filter((t) => t.unread).slice(0, REPEAT + 1);
  await page.locator(`li.mb-row[data-thread-id="${unread[0].id}"]`).waitFor();
  const runs = [];
  for (const [i, t] of unread.entries()) {
    const from = await page.evaluate(() => window.__bench.inboxCount());
    await page.evaluate((from) => { window.__bench.pending = window.__bench.changed(from); }, from);
    await page.locator(`li.mb-row[data-thread-id="${t.id}"] .mb-subject`).click();
    const seen = await page.evaluate(() => window.__bench.pending);
    // The counts' read may still be on its way when the sidebar changed.
    await page.waitForFunction(() => {
      const calls = window.__bench.calls;
      const marked = calls.findLast((c) => c.cmd === 'thread_mark_read');
      const counts = calls.filter((c) => (c.cmd === 'labels_list' || c.cmd === 'auth_list_accounts') && c.start >= marked.end - 1);
      return counts.length > 0 && counts.every((c) => c.end > 0);
    });
    const calls = await page.evaluate(() => window.__bench.calls);
    const marked = calls.findLast((c) => c.cmd === 'thread_mark_read');
    const counts = calls.filter((c) => (c.cmd === 'labels_list' || c.cmd === 'auth_list_accounts') && c.start >= marked.end - 1);
    if (i === 0) continue;  // the first run is not counted
    runs.push({
      sidebar: seen.at - marked.end,
      painted: seen.painted - marked.end,
      frames: seen.frames - marked.frames,
      counts: Math.max(...counts.map((c) => c.end)) - Math.min(...counts.map((c) => c.start)),
    });
  }
  console.log(`${runs.length} runs; load average ${loadavg().map((x) => x.toFixed(1)).join(' ')} on ${cpus().length} cores`);
  console.log('| from the answer of thread_mark_read | median | p95 | min | max |\n|---|---|---|---|---|');
  for (const key of Object.keys(runs[0])) {
    const s = stats(runs.map((r) => r[key]));
    const f = (x) => (key === 'frames' ? String(x) : `${x.toFixed(1)} ms`);
    console.log(`| ${key} | ${f(s.median)} | ${f(s.p95)} | ${f(s.min)} | ${f(s.max)} |`);
  }
} finally {
  await h.stop();
}
