// Thread list latency of the page, run by hand (not in CTest):
//   node bench/page_list_bench.mjs [build-dir] [--repeat N] [--rows N] [--threads N] [--cases a,b]
// The page harness on the generated store (one account, 14,000 threads;
// built once into $QUILLORY_BENCH_DIR, else /tmp), its command answers
// uncompressed as the app's bridge sends them, the inbox paged until 2,000
// rows are rendered, in Debian's headless Chromium. Measures
//   reload: a "threads:changed" event naming one thread (the harness emits
//           it after that row's subject was changed in the store) to the
//           row painted with it;
//   scroll: the list scrolled by one view to the rows at its edge painted;
//   open:   a click on a row to the reader painted with that thread;
//   star:   "s" on the selected row, reader closed (an action and its
//           reload) to the row painted with the star changed;
//   archive: a row's archive button to the list painted without it and
//           with the undo bar (then undone, untimed);
//   invalidate: "threads:changed" after a full re-synchronisation (nothing
//           named: the rows in view are read again) to a changed row in
//           view painted; then scrolling by one view through the rows it
//           left stale (read again as they come into view);
//   key:    a keystroke in the search field to the local results painted,
//           first from the 2,000-row list, then the next keys of the query.
// `--rows N` loads N rows instead of 2,000; the store has 14,000 threads
// (its inbox about 10,200), or N with `--threads N`.
// Painted: a MutationObserver (or, when the rows shown stay the same, a
// frame callback) sees the expected rows; the time is taken in the task
// posted from the next animation frame, which runs once that frame is
// painted. Beside it: each command as the page's script read it and as the
// network saw it (resource timing), and the long frames' script and style
// and layout time. Target: under 100 ms each; the first run is not counted.
import { resolve } from 'node:path';
import { tmpdir } from 'node:os';

const argv = process.argv.slice(2);
const repeatAt = argv.indexOf('--repeat');
const REPEAT = repeatAt >= 0 ? Number(argv.splice(repeatAt, 2)[1]) : 20;
const rowsAt = argv.indexOf('--rows');
const ROWS = rowsAt >= 0 ? Number(argv.splice(rowsAt, 2)[1]) : 2000;
const threadsAt = argv.indexOf('--threads');
const THREADS = threadsAt >= 0 ? Number(argv.splice(threadsAt, 2)[1]) : 14000;
// --cases key,scroll: only those cases (reload, scroll, open, star, archive,
// invalidate, key); all by default.
const casesAt = argv.indexOf('--cases');
const CASES = casesAt >= 0 ? new Set(argv.splice(casesAt, 2)[1].split(',')) : null;
const wanted = (name) => CASES === null || CASES.has(name);
if (argv[0]) process.env.QUILLORY_UI_HARNESS ??= resolve(argv[0], 'tests/ui/ui_harness');
const { startHarness } = await import('../tests/ui/harness.mjs');
const { expectResults, openRowInView, scrollOneView } = await import('./list_steps.mjs');

const ACCOUNT = 'acct0@example.com';  // the generator's first account
const QUERIES = ['meeting', 'invoice', 'schedule', 'contract', 'project'];
const STORE_LIMIT_MS = 15 * 60_000;   // the first run generates the store
// A reload's commands: the accounts' unread totals read beside the labels.
const RELOAD_COMMANDS = 'auth_list_accounts,labels_list,threads_list';

// Instrumentation, before the page's own scripts: the command round trips,
// the moment the page takes a "threads:changed" event or a key, and a wait
// for expected rows to be painted.
function instrument() {
  const b = (window.__bench = { calls: [], eventAt: 0, keyAt: 0, anyKeyAt: 0, answers: new Map() });
  performance.setResourceTimingBufferSize(1_000_000);
  // Frames over 50 ms: where their time went (script, then style and layout).
  b.frames = [];
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) {
      const end = e.startTime + e.duration;
      b.frames.push({ start: e.startTime, end, script: (e.renderStart || end) - e.startTime,
        layout: e.styleAndLayoutStart ? end - e.styleAndLayoutStart : 0 });
    }
  }).observe({ type: 'long-animation-frame', buffered: true });
  const fetch0 = window.fetch.bind(window);
  window.fetch = async (input, init) => {
    if (String(input) !== '/ipc') return fetch0(input, init);
    const cmd = JSON.parse(init.body).cmd;
    const call = { cmd, start: performance.now(), end: 0 };
    b.calls.push(call);
    const res = await fetch0(input, init);
    // The answer as the page reads it, taken when its text is ready; the
    // page's own read is not copied.
    const text0 = res.text.bind(res);
    res.text = async () => {
      const text = await text0();
      call.end = performance.now();
      if (cmd === 'search_local') b.answers.set(JSON.parse(init.body).args.query, text);
      return text;
    };
    return res;
  };
  const add0 = EventSource.prototype.addEventListener;
  EventSource.prototype.addEventListener = function (type, listener, options) {
    if (type !== 'threads:changed') return add0.call(this, type, listener, options);
    return add0.call(this, type, (e) => { b.eventAt = performance.now(); listener(e); }, options);
  };
  window.addEventListener('keydown', (e) => {
    b.anyKeyAt = performance.now();
    if (e.target instanceof HTMLInputElement && e.target.type === 'search') b.keyAt = b.anyKeyAt;
  }, true);
  // Resolves once `done()` holds, with the time it was seen (at a DOM change,
  // or at a frame when the rows shown did not change) and of the task after
  // the next frame.
  b.painted = (done) => new Promise((resolveTimes) => {
    let seen = false;
    const finish = (dom) => {
      seen = true;
      observer.disconnect();
      requestAnimationFrame(() => {
        const ch = new MessageChannel();
        ch.port1.onmessage = () => resolveTimes({ dom, painted: performance.now() });
        ch.port2.postMessage(0);
      });
    };
    const observer = new MutationObserver(() => { if (!seen && done()) finish(performance.now()); });
    observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    const frame = () => {
      if (seen) return;
      if (done()) {
        seen = true;
        observer.disconnect();
        const dom = performance.now();
        const ch = new MessageChannel();
        ch.port1.onmessage = () => resolveTimes({ dom, painted: performance.now() });
        ch.port2.postMessage(0);
      } else requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  });
  // The rows rendered (near the view), and the rows the list holds.
  b.rowIds = () => [...document.querySelectorAll('.mb-row')].map((r) => r.dataset.threadId);
  b.loaded = () => Number(document.querySelector('.mb-rows')?.dataset.rows ?? 0);
}

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const mid = s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
  const p95 = s[Math.min(s.length - 1, Math.ceil(s.length * 0.95) - 1)];
  return { median: mid, p95, mean: s.reduce((a, x) => a + x, 0) / s.length, min: s[0], max: s[s.length - 1] };
};
const ms = (x) => `${x.toFixed(1)} ms`;
function table(title, runs) {
  console.log(`\n${title} (${runs.length} runs)`);
  console.log('| part | median | p95 | mean | min | max |\n|---|---|---|---|---|---|');
  for (const key of Object.keys(runs[0])) {
    const xs = runs.map((r) => r[key]).filter((x) => !Number.isNaN(x));
    const s = stats(xs);
    const missing = xs.length < runs.length ? ` (${xs.length} runs)` : '';
    console.log(`| ${key}${missing} | ${ms(s.median)} | ${ms(s.p95)} | ${ms(s.mean)} | ${ms(s.min)} | ${ms(s.max)} |`);
  }
}
const pause = (t) => new Promise((r) => setTimeout(r, t));

// Scrolls to the end until `n` rows show (each scroll pages 50 more).
async function loadRows(page, n) {
  for (;;) {
    const count = await page.evaluate(() => window.__bench.loaded());
    if (count >= n) return count;
    await page.locator('.mb-scroll').evaluate((el) => { el.scrollTop = el.scrollHeight; });
    await page.waitForFunction((c) => window.__bench.loaded() > c, count, { timeout: 30_000 });
  }
}

// Long frames that began in [from, to]: their script and their style and
// layout time (the observer reports a frame once it ended).
async function longFrames(page, from, to) {
  await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
  return page.evaluate(([a, z]) => {
    const f = window.__bench.frames.filter((x) => x.start >= a - 1 && x.start <= z);
    return { script: f.reduce((n, x) => n + x.script, 0), layout: f.reduce((n, x) => n + x.layout, 0) };
  }, [from, to]);
}

// The page's commands from `since` on: the first start, the last answer
// read by the page's script, and each round trip as the network saw it
// (request start to the answer's last byte, from resource timing: free of
// any wait for the page's busy main thread).
async function commandSpan(page, since) {
  return page.evaluate(async (t) => {
    const calls = window.__bench.calls.filter((c) => c.start >= t);
    // Each call's own entry: calls that start together take the entries in
    // their order. An entry is added a little after its fetch ended.
    const match = () => {
      const entries = performance.getEntriesByType('resource')
        .filter((e) => e.name.endsWith('/ipc') && e.startTime >= t - 3);
      const used = new Set();
      return calls.map((c) => {
        const e = entries.find((x) => !used.has(x) && Math.abs(x.startTime - c.start) < 3);
        if (e) used.add(e);
        return e;
      });
    };
    let found = match();
    for (let i = 0; i < 40 && !found.every(Boolean); ++i) {
      await new Promise((r) => setTimeout(r, 25));
      found = match();
    }
    const wire = (c) => {
      const e = found[calls.indexOf(c)];
      return e ? e.responseEnd - e.startTime : NaN;
    };
    return { cmds: calls.map((c) => c.cmd), first: calls[0]?.start ?? t, last: calls.length ? Math.max(...calls.map((c) => c.end)) : t,
      wire: calls.map(wire), read: calls.map((c) => c.end - c.start) };
  }, since);
}

const h = await startHarness({
  args: ['--generated-store', process.env.QUILLORY_BENCH_DIR ?? tmpdir(), '--generated-threads', String(THREADS)],
  limitMs: STORE_LIMIT_MS,
});
try {
  const page = await h.open({ initScript: instrument });
  await h.waitFor('sync_now', 1, true);
  // The background workers stop: their writes (warm-up, maintenance) must
  // neither change the list under the runs nor hold the store's write lock
  // when a case's action needs it.
  await h.workers(false);
  await page.locator('.mb-row').first().waitFor();
  console.log(`${await loadRows(page, ROWS)} rows loaded`);

  // One reload: the wait for `subject` painted on row `id` armed, the event
  // sent; the paint times, the event's time and the commands since.
  async function reloadShowing(id, subject, payload, want) {
    await page.evaluate(([id, subject]) => {
      window.__bench.pending = window.__bench.painted(() =>
        document.querySelector(`.mb-row[data-thread-id="${id}"] .mb-subject`)?.textContent === subject);
    }, [id, subject]);
    await h.emit('threads:changed', { account: ACCOUNT, invalidateAll: false, labelsChanged: false, source: 'periodic', ...payload });
    const t = await page.evaluate(() => window.__bench.pending);
    const at = await page.evaluate(() => window.__bench.eventAt);
    const c = await commandSpan(page, at);
    if (c.cmds.join() !== want) console.log(`reload to "${subject}": commands ${c.cmds.join()}`);
    return { t, at, c };
  }
  // A row wholly in view, the `i`th of them (mod their number).
  const inView = (i) => page.evaluate((i) => {
    const view = document.querySelector('.mb-scroll').getBoundingClientRect();
    const rows = [...document.querySelectorAll('.mb-row')].filter((r) => {
      const q = r.getBoundingClientRect();
      return q.top >= view.top && q.bottom <= view.bottom;
    });
    return rows[i % rows.length].dataset.threadId;
  }, i);
  // Each reload's runs: the store changed, the event sent, the row painted.
  async function reloads(name, payloadOf, want, rowOf) {
    const runs = [];
    for (let i = 0; i < REPEAT + 1; ++i) {
      const id = await rowOf(i);
      const subject = `Bench ${name} ${i}`;
      await h.store(`UPDATE threads SET subject = '${subject}' WHERE account_id = '${ACCOUNT}' AND id = '${id}'`);
      const { t, at, c } = await reloadShowing(id, subject, payloadOf(id), want);
      const rows = await page.evaluate(() => window.__bench.loaded());
      if (rows < ROWS) throw new Error(`the reload showed ${rows} rows`);
      // The first run warms the page up; it is not counted.
      const f = await longFrames(page, at, t.painted);
      if (i > 0) runs.push({ total: t.painted - at, 'event to first command': c.first - at, 'commands (as the page read them)': c.last - c.first,
        'labels_list on the wire': c.wire[c.cmds.indexOf('labels_list')], 'threads_list on the wire': c.wire[c.cmds.indexOf('threads_list')],
        'last answer to DOM updated': t.dom - c.last,
        'DOM updated to painted': t.painted - t.dom, 'long frames: script': f.script, 'long frames: style and layout': f.layout });
      await pause(200);
    }
    return runs;
  }

  if (wanted('reload')) {
    // (a) A changed thread's subject planted in the store, then the event naming it.
    const named = await reloads('reload', (id) => ({ threadIds: [id] }), RELOAD_COMMANDS, async (i) => {
      const ids = await page.evaluate(() => window.__bench.rowIds());
      return ids[(i * 97) % ids.length];
    });
    table(`"threads:changed" naming a thread to its row painted, ${ROWS} rows loaded`, named);
  }

  // Scrolling the list by one view's height, from the top: to the frame
  // painted with a rendered row at the view's bottom edge.
  async function scrollRuns() {
    const scrolls = [];
    await page.locator('.mb-scroll').evaluate((el) => { el.scrollTop = 0; });
    await pause(300);
    for (let i = 0; i < REPEAT + 1; ++i) {
      const t = await page.evaluate(scrollOneView);
      const f = await longFrames(page, t.start, t.painted);
      if (i > 0) scrolls.push({ total: t.painted - t.start, 'scroll to DOM updated': t.dom - t.start,
        'DOM updated to painted': t.painted - t.dom, 'long frames: script': f.script, 'long frames: style and layout': f.layout });
      await pause(100);
    }
    await page.locator('.mb-scroll').evaluate((el) => { el.scrollTop = 0; });
    await pause(300);
    return scrolls;
  }
  if (wanted('scroll')) {
    table(`scrolling by one view, ${ROWS} rows loaded, to the rows painted`, await scrollRuns());
  }

  if (wanted('open')) {
    // Opening a thread: a click on a row (in view) to the reader painted
    // with its subject and its first message.
    const opens = [];
    for (let i = 0; i < REPEAT + 1; ++i) {
      const t = await page.evaluate(openRowInView, i);
      const c = await commandSpan(page, t.start);
      const f = await longFrames(page, t.start, t.painted);
      if (i > 0) opens.push({ total: t.painted - t.start, 'commands (as the page read them)': c.last - c.first,
        'thread_get on the wire': c.wire[c.cmds.lastIndexOf('thread_get')], 'DOM updated to painted': t.painted - t.dom,
        'long frames: script': f.script, 'long frames: style and layout': f.layout });
      await pause(150);
    }
    table(`opening a thread, ${ROWS} rows loaded, to the reader painted`, opens);
  }

  if (wanted('star')) {
    // "s" on the selected row: the action, then its thread read again by id,
    // to its row painted with the star changed. The reader is closed: an open
    // thread's star follows the reader, which reads the thread from Gmail, and
    // the bench's stopped workers never send the change there.
    await page.keyboard.press('Escape');
    await page.locator('.mb-scroll').evaluate((el) => { el.scrollTop = 0; });
    await pause(300);
    await page.keyboard.press('j');
    await page.locator('.mb-row-body[aria-current="true"]').waitFor();
    const stars = [];
    for (let i = 0; i < REPEAT + 1; ++i) {
      const t = await page.evaluate(() => {
        const id = document.querySelector('.mb-row-body[aria-current="true"]')?.closest('.mb-row')?.dataset.threadId;
        const star = () => document.querySelector(`.mb-row[data-thread-id="${id}"] .mb-star`)?.classList.contains('mb-starred');
        const was = star();
        window.__bench.pending = window.__bench.painted(() => star() === !was);
        return { id };
      });
      if (!t.id) throw new Error('no selected row to star');
      await page.keyboard.press('s');
      // Timed from the key's arrival in the page, as the search keys are.
      const p = await page.evaluate(() => window.__bench.pending.then((x) => ({ ...x, at: window.__bench.anyKeyAt })));
      const c = await commandSpan(page, p.at);
      const f = await longFrames(page, p.at, p.painted);
      if (i > 0) stars.push({ total: p.painted - p.at, 'commands (as the page read them)': c.last - c.first,
        'thread_modify on the wire': c.wire[c.cmds.indexOf('thread_modify')], 'threads_list on the wire': c.wire[c.cmds.indexOf('threads_list')],
        'DOM updated to painted': p.painted - p.dom, 'long frames: script': f.script, 'long frames: style and layout': f.layout });
      await pause(200);
    }
    table(`"s" on the selected row to the row painted, ${ROWS} rows loaded`, stars);
  }

  if (wanted('archive')) {
    // Archiving a row from its action button: to the frame painted without
    // the row and with the undo bar; then undone (not timed) so the list keeps
    // its rows.
    const archives = [];
    for (let i = 0; i < REPEAT + 1; ++i) {
      const t = await page.evaluate((i) => {
        // A row in view: rows rendered beyond the view's edge may leave the
        // rendered ones when the list scrolls to keep its view in place.
        const view = document.querySelector('.mb-scroll').getBoundingClientRect();
        const rows = [...document.querySelectorAll('.mb-row')].filter((r) => {
          const q = r.getBoundingClientRect();
          return q.top >= view.top && q.bottom <= view.bottom;
        });
        const row = rows[(i * 7) % Math.min(rows.length, 20)];
        const id = row.dataset.threadId;
        const start = performance.now();
        row.querySelector('.mb-row-actions button').click();
        const painted = window.__bench.painted(() =>
          document.querySelector(`.mb-row[data-thread-id="${id}"]`) === null && document.querySelector('.shell-bar') !== null)
          .then((x) => ({ ...x, start, id }));
        // A safety net only: what the page shows when it never gets there.
        const stuck = new Promise((r) => setTimeout(() => r({ stuck: true, id, row: document.querySelector(`.mb-row[data-thread-id="${id}"]`) !== null,
          bar: document.querySelector('.shell-bar')?.textContent ?? null, banner: document.querySelector('.shell-banner')?.textContent ?? null }), 30_000));
        return Promise.race([painted, stuck]);
      }, i);
      if (t.stuck) throw new Error(`archive ${i}: ${JSON.stringify(t)}`);
      const c = await commandSpan(page, t.start);
      const f = await longFrames(page, t.start, t.painted);
      if (i > 0) archives.push({ total: t.painted - t.start, 'click to DOM updated': t.dom - t.start,
        'commands (as the page read them)': c.last - c.first, 'thread_modify on the wire': c.wire[c.cmds.indexOf('thread_modify')],
        'DOM updated to painted': t.painted - t.dom, 'long frames: script': f.script, 'long frames: style and layout': f.layout });
      await page.locator('.shell-bar button').click();
      await page.waitForFunction((id) => document.querySelector(`.mb-row[data-thread-id="${id}"]`) !== null
        && document.querySelector('.shell-bar') === null, t.id);
      await pause(300);
    }
    table(`archiving a row with the undo bar, ${ROWS} rows loaded, to the list painted`, archives);
  }

  if (wanted('invalidate')) {
    // After a full re-synchronisation nothing is named: a changed row in view
    // painted; then scrolling through the rows that event left stale.
    await page.locator('.mb-scroll').evaluate((el) => { el.scrollTop = 0; });
    await pause(300);
    const invalidated = await reloads('invalidate', () => ({ threadIds: [], invalidateAll: true, labelsChanged: true }),
      RELOAD_COMMANDS, inView);
    table(`"threads:changed" with invalidateAll to a changed row in view painted, ${ROWS} rows loaded`, invalidated);
    table(`scrolling by one view through the rows it left stale, ${ROWS} rows loaded, to the rows painted`, await scrollRuns());
  }

  if (wanted('key')) {
    // One query typed per run, the first key from the full list.
    const field = page.locator('.mb-search');
    const firstKeys = [];
    const nextKeys = [];
    for (let i = 0; i < REPEAT + 1; ++i) {
      const word = QUERIES[i % QUERIES.length];
      await field.focus();
      for (let k = 1; k <= word.length; ++k) {
        const query = word.slice(0, k);
        await page.evaluate(expectResults, query);
        await page.keyboard.press(query.at(-1));
        const t = await page.evaluate((q) => {
          const b = window.__bench;
          const stuck = () => ({ stuck: true, q, answers: [...b.answers.keys()], rows: b.rowIds().length,
            want: b.answers.get(q)?.slice(0, 300), value: document.querySelector('.mb-search').value, calls: b.calls.slice(-5) });
          return Promise.race([b.pending, new Promise((r) => setTimeout(() => r(stuck()), 10_000))]);
        }, query);
        if (t.stuck) throw new Error(JSON.stringify(t));
        const at = await page.evaluate(() => window.__bench.keyAt);
        const c = await commandSpan(page, at);
        if (c.cmds.join() !== 'search_local') console.log(`key "${query}": commands ${c.cmds.join()}`);
        const f = await longFrames(page, at, t.painted);
        const run = { total: t.painted - at, 'key to command': c.first - at, 'search_local as the page read it': c.last - c.first,
          'search_local on the wire': c.wire[0], 'answer to DOM updated': t.dom - c.last, 'DOM updated to painted': t.painted - t.dom,
          'long frames: script': f.script, 'long frames: style and layout': f.layout };
        if (i > 0) (k === 1 ? firstKeys : nextKeys).push(run);
      }
      // Back to the full list: the field cleared opens the inbox again.
      const cleared = await page.evaluate(() => performance.now());
      await field.fill('');
      await page.waitForFunction((t) => window.__bench.calls.some((c) => c.cmd === 'threads_fetch_more' && c.start >= t), cleared);
      await pause(300);
      await loadRows(page, ROWS);
      await pause(200);
    }
    table(`first key in the search field, ${ROWS} rows shown, to the results painted`, firstKeys);
    table('each next key of the query to its results painted', nextKeys);
  }
  if (h.errors.length) console.log(`page errors: ${h.errors.join('; ')}`);
} finally {
  await h.context?.browser()?.close();
  await h.stop();
}
