// Thread list latency in the real application (WebKit, the script-message
// bridge), run by hand (not in CTest):
//   xvfb-run -a -s "-screen 0 1280x800x24" node bench/app_list_bench.mjs [build-dir] [--repeat N] [--rows N] [--threads N] [--queries N] [--cases a,b] [--no-compositing] [--written]
// The window runs as it ships, composited as WebKit chooses (under Xvfb with
// software GL); --no-compositing runs it as the end-to-end tests do
// (WEBKIT_DISABLE_COMPOSITING_MODE=1). The mode that ran is printed.
// The cases of page_list_bench.mjs (which runs the page in Chromium over the
// test harness's HTTP path) measured in quillory-demo under WebDriver: one
// signed-in account on the generated store (14,000 threads, or N), the inbox
// paged until 2,000 rows (or N) are loaded. Measures, to the frame painted:
//   reload: a "threads:changed" event naming one thread (sent through the
//           shell's own path after its row's subject was changed in the
//           store file) to the row painted with it;
//   scroll: the list scrolled by one view;
//   open:   a click on a row in view to the reader with its subject;
//   star:   "s" on the selected row, reader closed (an action and its
//           reload) to the row painted with the star changed;
//   archive: a row's archive button to the list without it and the undo bar
//           (then undone, untimed);
//   invalidate: "threads:changed" after a full re-synchronisation (nothing
//           named: the rows in view are read again) to a changed row in view
//           painted; then scrolling through the rows it left stale;
//   key:    a key typed in the search field (WebDriver's key events) to the
//           local results, the first from the full list, then the next ones.
//           The session's first query is printed apart (its first key finds
//           nothing of the search in memory); with --written the store is
//           written through another connection before each query, as a
//           sync writes it, which leaves no page in any of the app's caches.
// Painted as in page_list_bench.mjs: the expected rows seen (at a DOM change
// or a frame), then the task posted from the next animation frame. A key's
// time is split as the page saw it: key to search_local sent, its answer
// read, the DOM updated, painted. With QUILLORY_BENCH_FRAMES=1 each scroll
// and key also prints the frames it took (their starts and how long until a
// task posted from each ran); the frame watch itself costs a little.
// QUILLORY_BENCH_CSS: a style sheet added to the page before the cases, to
// try a change of the page's styles (or take one back) without a build.
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';

const argv = process.argv.slice(2);
const option = (name, dflt) => {
  const at = argv.indexOf(name);
  return at >= 0 ? Number(argv.splice(at, 2)[1]) : dflt;
};
const REPEAT = option('--repeat', 20);
const ROWS = option('--rows', 2000);
const THREADS = option('--threads', 14000);
// Each query ends with the rows loaded again (the cleared field opens the
// label at its first page): at 10,000 rows that takes minutes in WebKit, so
// fewer queries may be typed than the other cases run.
const QUERY_RUNS = option('--queries', REPEAT);
// --cases open,archive: only those cases (reload, scroll, open, star,
// archive, invalidate, key); all by default.
const CASES = (() => {
  const at = argv.indexOf('--cases');
  return at >= 0 ? new Set(argv.splice(at, 2)[1].split(',')) : null;
})();
const wanted = (name) => CASES === null || CASES.has(name);
const COMPOSITING = (() => {
  const at = argv.indexOf('--no-compositing');
  if (at < 0) return true;
  argv.splice(at, 1);
  return false;
})();
const WRITTEN = (() => {
  const at = argv.indexOf('--written');
  if (at < 0) return false;
  argv.splice(at, 1);
  return true;
})();
if (argv[0]) process.env.QUILLORY_BUILD_DIR = resolve(argv[0]);
const { App, BUILD, Fake, until } = await import('../tests/e2e/harness.mjs');
const { expectResults, openRowInView, scrollOneView } = await import('./list_steps.mjs');

const SERVICE = 'quillorydesk-demo.oauth';
const ACCOUNT = 'acct0@example.com';
const QUERIES = ['meeting', 'invoice', 'schedule', 'contract', 'project'];
if (!process.env.DISPLAY) {
  console.error('needs a display: run under xvfb-run -a -s "-screen 0 1280x800x24"');
  process.exit(2);
}

// In the page: the bridge's calls timed, the events' arrival, the painted wait.
function instrument(frameLog) {
  if (window.__bench) return;
  const b = (window.__bench = { calls: [], eventAt: 0, answers: new Map() });
  const ipc = window.webkit.messageHandlers.ipc;
  const post0 = ipc.postMessage.bind(ipc);
  ipc.postMessage = (body) => {
    const msg = JSON.parse(body);
    const call = { cmd: msg.cmd, query: msg.args?.query, start: performance.now(), end: 0 };
    b.calls.push(call);
    // The shell answers through the rejection's message (the page's bridge
    // reads it there); the page gets the same outcome either way.
    const seen = (reply) => {
      call.end = performance.now();
      if (msg.cmd === 'search_local') b.answers.set(msg.args.query, reply);
    };
    return post0(body).then((reply) => { seen(reply); return reply; },
      (e) => { seen(e instanceof Error ? e.message : e); throw e; });
  };
  const deliver0 = window.__quillory_event;
  window.__quillory_event = (name, payload) => {
    if (name === 'threads:changed') b.eventAt = performance.now();
    return deliver0(name, payload);
  };
  b.painted = (done) => new Promise((resolveTimes) => {
    let seen = false;
    // The style and layout the change needs, forced at once (they come
    // before the paint either way) to split their cost from the frame's.
    const after = (dom) => {
      document.documentElement.getBoundingClientRect();
      const laid = performance.now();
      requestAnimationFrame(() => {
        const ch = new MessageChannel();
        ch.port1.onmessage = () => resolveTimes({ dom, laid, painted: performance.now() });
        ch.port2.postMessage(0);
      });
    };
    const observer = new MutationObserver(() => {
      if (!seen && done()) { seen = true; observer.disconnect(); after(performance.now()); }
    });
    observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    const frame = () => {
      if (seen) return;
      if (done()) { seen = true; observer.disconnect(); after(performance.now()); } else requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  });
  // With QUILLORY_BENCH_FRAMES set, every frame's start, for the gaps
  // between them around a step (printed, not in the tables).
  // Each as its start (from the step) and, after a '+', how long until a
  // task posted from its frame callback ran (its rendering done).
  b.frameTimes = [];
  const ends = new MessageChannel();
  ends.port1.onmessage = () => { const f = b.frameTimes.at(-1); if (f && !f.end) f.end = performance.now(); };
  const tick = (now) => {
    b.frameTimes.push({ start: now, end: 0 });
    if (b.frameTimes.length > 5000) b.frameTimes.splice(0, 2500);
    ends.port2.postMessage(0);
    requestAnimationFrame(tick);
  };
  if (frameLog) requestAnimationFrame(tick);
  b.frameGaps = (from, to) => b.frameTimes.filter((f) => f.start >= from && f.start <= to)
    .map((f) => `${(f.start - from).toFixed(0)}+${f.end ? (f.end - f.start).toFixed(0) : '?'}`).join(' ');
  b.rowIds = () => [...document.querySelectorAll('.mb-row')].map((r) => r.dataset.threadId);
  b.loaded = () => Number(document.querySelector('.mb-rows')?.dataset.rows ?? 0);
  b.since = (t) => {
    const calls = b.calls.filter((c) => c.start >= t);
    const get = calls.find((c) => c.cmd === 'thread_get');
    return { cmds: calls.map((c) => c.cmd).join(), first: calls[0]?.start ?? t,
      last: calls.length ? Math.max(...calls.map((c) => c.end)) : t, get: get ? { start: get.start, end: get.end } : { start: t, end: t } };
  };
}

// Runs `fn(arg)` in the page and resolves with its (awaited) result.
const run = (app, fn, arg = null) => app.driver.executeAsync(
  `const done = arguments[arguments.length - 1];
   Promise.resolve((${fn})(arguments[0])).then(done, (e) => done({ error: String(e && e.stack || e) }));`, [arg]);

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const mid = s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
  return { median: mid, p95: s[Math.min(s.length - 1, Math.ceil(s.length * 0.95) - 1)], min: s[0], max: s.at(-1) };
};
function table(title, runs) {
  console.log(`\n${title} (${runs.length} runs)`);
  console.log('| part | median | p95 | min | max |\n|---|---|---|---|---|');
  for (const key of Object.keys(runs[0])) {
    const s = stats(runs.map((r) => r[key]));
    console.log(`| ${key} | ${s.median.toFixed(1)} ms | ${s.p95.toFixed(1)} ms | ${s.min.toFixed(1)} ms | ${s.max.toFixed(1)} ms |`);
  }
}
const pause = (t) => new Promise((r) => setTimeout(r, t));

async function loadRows(app, n) {
  return run(app, async (n) => {
    const b = window.__bench;
    const list = document.querySelector('.mb-scroll');
    for (let stuck = 0; b.loaded() < n && stuck < 600;) {
      const before = b.loaded();
      list.scrollTop = list.scrollHeight;
      await new Promise((r) => setTimeout(r, 50));
      stuck = b.loaded() > before ? 0 : stuck + 1;
    }
    list.scrollTop = 0;
    return b.loaded();
  }, n);
}

const fake = await Fake.start({ generate: 0, account: ACCOUNT, signedIn: true });
const root = mkdtempSync(join(tmpdir(), 'quillory-list-bench-'));
const env = {
  ...process.env, HOME: root, XDG_DATA_HOME: join(root, 'data'), XDG_CACHE_HOME: join(root, 'cache'),
  XDG_CONFIG_HOME: join(root, 'config'), XDG_STATE_HOME: join(root, 'state'),
};
delete env.DBUS_SESSION_BUS_ADDRESS;
const db = join(env.XDG_DATA_HOME, 'quillory-demo/quillorydesk/mail.db');
const cache = process.env.QUILLORY_BENCH_DIR ?? tmpdir();
let app;
try {
  const pristine = join(root, 'pristine.db');
  execFileSync('dbus-run-session', ['--', 'sh', '-c',
    'echo -n test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 && exec "$0" "$@"',
    join(BUILD, 'bench/app_cold_start_seed'), cache, pristine, SERVICE, fake.refreshToken, String(THREADS)],
  { env, stdio: ['ignore', 'ignore', 'inherit'] });
  mkdirSync(dirname(db), { recursive: true, mode: 0o700 });
  copyFileSync(pristine, db);
  app = await App.start({ fake, root, keyring: true, compositing: COMPOSITING });
  await until('the first inbox row', () => app.driver.execute(`return document.querySelector('.mb-row') !== null;`), 60_000, 50);
  await app.driver.timeouts({ script: 600_000 });
  await app.driver.execute(`(${instrument})(${Boolean(process.env.QUILLORY_BENCH_FRAMES)});`);
  if (process.env.QUILLORY_BENCH_CSS) await app.driver.execute(`const st = document.createElement('style'); st.textContent = arguments[0]; document.head.append(st);`, [process.env.QUILLORY_BENCH_CSS]);
  // WebKit matches this query only where it composites.
  const composited = await app.driver.execute(`return matchMedia('(-webkit-transform-3d)').matches;`);
  console.log(`compositing: ${COMPOSITING ? 'as WebKit chooses' : 'off (WEBKIT_DISABLE_COMPOSITING_MODE=1)'}; `
    + `the page ${composited ? 'is' : 'is not'} composited`);
  console.log(`${await loadRows(app, ROWS)} rows loaded; load ${execFileSync('uptime').toString().trim()}`);
  await pause(500);
  // The app's workers keep running and may hold the write lock longer than
  // the busy time-out on a loaded machine: a locked store is tried again.
  const sql = (text) => {
    for (let attempt = 1; ; ++attempt) {
      try {
        return execFileSync('sqlite3', ['-cmd', '.timeout 10000', db, text], { stdio: ['ignore', 'pipe', 'pipe'] });
      } catch (e) {
        if (attempt >= 6 || !String(e.stderr).includes('database is locked')) throw e;
      }
    }
  };

  // Reloads: the store file changed, the event sent through the shell, the row painted.
  async function reloads(name, payloadOf, rowOf) {
    const runs = [];
    for (let i = 0; i < REPEAT + 1; ++i) {
      const id = await rowOf(i);
      const subject = `Bench ${name} ${i}`;
      sql(`UPDATE threads SET subject = '${subject}' WHERE account_id = '${ACCOUNT}' AND id = '${id}'`);
      const payload = JSON.stringify({ account: ACCOUNT, invalidateAll: false, labelsChanged: false, source: 'periodic', ...payloadOf(id) });
      const t = await run(app, async ([id, subject, payload]) => {
        const b = window.__bench;
        const pending = b.painted(() => document.querySelector(`.mb-row[data-thread-id="${id}"] .mb-subject`)?.textContent === subject);
        const sent = performance.now();
        // The hook answers "ok" as its rejection's message, as the bridge does.
        const sentOk = await window.webkit.messageHandlers.demo.postMessage(JSON.stringify({ op: 'emit', event: 'threads:changed', payload }))
          .then((v) => v, (e) => (e instanceof Error ? e.message : e));
        if (sentOk !== 'ok') return { error: `emit: ${sentOk}` };
        const p = await pending;
        return { ...p, at: b.eventAt || sent, c: b.since(b.eventAt || sent) };
      }, [id, subject, payload]);
      if (t.error) throw new Error(t.error);
      if (t.c.cmds !== 'auth_list_accounts,labels_list,threads_list') console.log(`${name} ${i}: commands ${t.c.cmds}`);
      if (i > 0) runs.push({ total: t.painted - t.at, 'commands as the page read them': t.c.last - t.c.first,
        'last answer to DOM updated': t.dom - t.c.last, 'DOM updated to painted': t.painted - t.dom });
      await pause(200);
    }
    return runs;
  }
  // A row wholly in view, the `i`th of them (mod their number).
  const inView = (i) => app.driver.execute(`
    const view = document.querySelector('.mb-scroll').getBoundingClientRect();
    const rows = [...document.querySelectorAll('.mb-row')].filter((r) => {
      const q = r.getBoundingClientRect();
      return q.top >= view.top && q.bottom <= view.bottom;
    });
    return rows[arguments[0] % rows.length].dataset.threadId;`, [i]);

  // (a) reload of a named thread
  if (wanted('reload')) {
    const named = await reloads('reload', (id) => ({ threadIds: [id] }), async (i) => {
      const ids = await app.driver.execute('return window.__bench.rowIds();');
      return ids[(i * 97) % ids.length];
    });
    table(`"threads:changed" naming a thread to its row painted, ${ROWS} rows loaded`, named);
  }

  // (b) scroll by one view (also run through the rows invalidateAll left stale)
  async function scrollRuns() {
    const scrolls = [];
    await app.driver.execute(`document.querySelector('.mb-scroll').scrollTop = 0;`);
    await pause(300);
    for (let i = 0; i < REPEAT + 1; ++i) {
      const t = await run(app, scrollOneView);
      if (process.env.QUILLORY_BENCH_FRAMES) {
        console.log(`scroll: frames ${await app.driver.execute('return window.__bench.frameGaps(arguments[0], arguments[1]);', [t.start, t.painted])} dom ${(t.dom - t.start).toFixed(0)}`);
      }
      if (i > 0) scrolls.push({ total: t.painted - t.start });
      await pause(100);
    }
    await app.driver.execute(`document.querySelector('.mb-scroll').scrollTop = 0;`);
    await pause(300);
    return scrolls;
  }
  if (wanted('scroll')) {
    table(`scrolling by one view, ${ROWS} rows loaded`, await scrollRuns());
  }

  // (c) open a thread
  if (wanted('open')) {
    const opens = [];
    for (let i = 0; i < REPEAT + 1; ++i) {
      const t = await run(app, openRowInView, i);
      if (i === 1) console.log(`open: commands ${t.c.cmds}`);
      if (i > 0) {
        opens.push({ total: t.painted - t.start, 'commands as the page read them': t.c.last - t.c.first,
          'click to thread_get sent': t.c.get.start - t.start, 'thread_get as the page read it': t.c.get.end - t.c.get.start,
          'thread_get read to DOM updated': t.dom - t.c.get.end, 'DOM updated to laid out': t.laid - t.dom,
          'laid out to painted': t.painted - t.laid });
      }
      await pause(150);
    }
    table(`opening a thread, ${ROWS} rows loaded`, opens);
  }

  // (c') "s" on the selected row to the row painted with the star changed.
  if (wanted('star')) {
    // The reader is closed: an open thread's star follows the reader, which
    // reads the thread from Gmail before the change is sent there.
    const body = await app.driver.find('body');
    await app.driver.sendKeys(body, '\uE00C');  // Escape
    await run(app, () => { document.querySelector('.mb-scroll').scrollTop = 0; });
    await pause(300);
    await app.driver.sendKeys(body, 'j');
    await run(app, () => new Promise((r) => {
      const seen = () => document.querySelector('.mb-row-body[aria-current="true"]') ? r(true) : requestAnimationFrame(seen);
      seen();
    }));
    const stars = [];
    for (let i = 0; i < REPEAT + 1; ++i) {
      const id = await run(app, () => {
        const id = document.querySelector('.mb-row-body[aria-current="true"]')?.closest('.mb-row')?.dataset.threadId;
        const star = () => document.querySelector(`.mb-row[data-thread-id="${id}"] .mb-star`)?.classList.contains('mb-starred');
        const was = star();
        const b = window.__bench;
        b.keyAt = 0;
        window.addEventListener('keydown', () => { b.keyAt = performance.now(); }, { once: true, capture: true });
        b.pending = b.painted(() => star() === !was);
        return id ?? null;
      });
      if (!id) throw new Error('no selected row to star');
      await app.driver.sendKeys(body, 's');
      const t = await run(app, () => window.__bench.pending.then((x) => ({ ...x, at: window.__bench.keyAt, c: window.__bench.since(window.__bench.keyAt) })));
      if (i > 0) stars.push({ total: t.painted - t.at, 'commands as the page read them': t.c.last - t.c.first });
      await pause(200);
    }
    table(`"s" on the selected row to the row painted, ${ROWS} rows loaded`, stars);
  }

  // (d) archive with the undo bar, then undone
  if (wanted('archive')) {
    const archives = [];
    for (let i = 0; i < REPEAT + 1; ++i) {
      const t = await run(app, (i) => {
        const rows = [...document.querySelectorAll('.mb-row')];
        const row = rows[(i * 7) % Math.min(rows.length, 20)];
        const id = row.dataset.threadId;
        const start = performance.now();
        row.querySelector('.mb-row-actions button').click();
        return window.__bench.painted(() =>
          document.querySelector(`.mb-row[data-thread-id="${id}"]`) === null && document.querySelector('.shell-bar') !== null)
          .then((x) => ({ ...x, start, id, c: window.__bench.since(start) }));
      }, i);
      if (i === 1) console.log(`archive: commands ${t.c.cmds}`);
      if (i > 0) {
        archives.push({ total: t.painted - t.start, 'commands as the page read them': t.c.last - t.c.first,
          'click to DOM updated': t.dom - t.start, 'DOM updated to laid out': t.laid - t.dom,
          'laid out to painted': t.painted - t.laid });
      }
      // Undone: the row back and the bar gone. On a loaded machine the undo
      // may come after the action has left for Gmail; the runs go on without
      // that row (a safety net of 30 s, well inside WebDriver's time-out).
      const undone = await run(app, async (id) => {
        document.querySelector('.shell-bar button')?.click();
        const until = performance.now() + 30_000;
        while (document.querySelector(`.mb-row[data-thread-id="${id}"]`) === null || document.querySelector('.shell-bar') !== null) {
          if (performance.now() > until) return { id, bar: document.querySelector('.shell-bar')?.textContent ?? null };
          await new Promise((r) => setTimeout(r, 20));
        }
        return null;
      }, t.id);
      if (undone) console.log(`archive ${i}: not undone ${JSON.stringify(undone)}`);
      await pause(300);
    }
    table(`archiving a row with the undo bar, ${ROWS} rows loaded`, archives);
  }

  // (d') nothing named: the rows in view read again; then scrolling through the rows left stale
  if (wanted('invalidate')) {
    await app.driver.execute(`document.querySelector('.mb-scroll').scrollTop = 0;`);
    await pause(300);
    table(`"threads:changed" with invalidateAll to a changed row in view painted, ${ROWS} rows loaded`,
      await reloads('invalidate', () => ({ threadIds: [], invalidateAll: true, labelsChanged: true }), inView));
    table(`scrolling by one view through the rows it left stale, ${ROWS} rows loaded`, await scrollRuns());
  }

  // (e) keys in the search field
  if (wanted('key')) {
    const firstKeys = [];
    const nextKeys = [];
    let sessionFirst = null;
    const field = await app.driver.find('.mb-search');
    for (let i = 0; i < QUERY_RUNS + 1; ++i) {
      const word = QUERIES[i % QUERIES.length];
      // A key of the app's own table that nothing reads (an unchanged row would not count as a write).
      if (WRITTEN) sql(`INSERT OR REPLACE INTO kv (key, value) VALUES ('bench_written', '${i}')`);
      await app.driver.click(field);
      for (let k = 1; k <= word.length; ++k) {
        const query = word.slice(0, k);
        await run(app, () => {
          const b = window.__bench;
          b.keyAt = 0;
          document.querySelector('.mb-search').addEventListener('keydown', () => { b.keyAt = performance.now(); }, { once: true, capture: true });
        });
        await run(app, expectResults, query);
        await app.driver.sendKeys(field, query.at(-1));
        const t = await run(app, (q) => window.__bench.pending.then((x) => {
          const b = window.__bench;
          const call = b.calls.find((c) => c.cmd === 'search_local' && c.query === q && c.start >= b.keyAt);
          return { ...x, at: b.keyAt, call, frames: b.frameGaps(b.keyAt, x.painted) };
        }), query);
        if (process.env.QUILLORY_BENCH_FRAMES) {
          const r = (x) => (x - t.at).toFixed(0);
          console.log(`key "${query}": command ${r(t.call.start)}-${r(t.call.end)} dom ${r(t.dom)} painted ${r(t.painted)}; frames ${t.frames}`);
        }
        const split = { total: t.painted - t.at, 'key to command': t.call.start - t.at,
          'search_local as the page read it': t.call.end - t.call.start, 'answer to DOM updated': t.dom - t.call.end,
          'DOM updated to painted': t.painted - t.dom };
        if (i > 0) (k === 1 ? firstKeys : nextKeys).push(split);
        else if (k === 1) sessionFirst = split;
      }
      await run(app, async () => {
        const f = document.querySelector('.mb-search');
        f.value = '';
        f.dispatchEvent(new Event('input', { bubbles: true }));
        // Each query begins as a person's does, by going to the field.
        f.blur();
        await new Promise((r) => setTimeout(r, 300));
      });
      await loadRows(app, ROWS);
      await pause(200);
    }
    console.log(`\nthe session's first key (not in the tables): ${Object.entries(sessionFirst).map(([part, ms]) => `${part} ${ms.toFixed(1)} ms`).join(', ')}`);
    table(`first key in the search field${WRITTEN ? ', the store written before each query' : ''}, ${ROWS} rows shown`, firstKeys);
    table('each next key of the query', nextKeys);
  }
  console.log(`load after: ${execFileSync('uptime').toString().trim()}`);
} finally {
  await app?.stop();
  await fake.stop();
  rmSync(root, { recursive: true, force: true });
}
