// The page suites' side of the harness: one ui_harness process per test
// (fresh store, fake Google, workers), Debian's Chromium shared by the tests
// of one file (playwright-core from tests/browser; no browser is ever
// downloaded), and a context per test in locale ja-JP and Asia/Tokyo that
// sends the run's token header on every request.
//
//   import { test } from 'node:test';
//   import { startPage } from './harness.mjs';
//   test('…', async (t) => {
//     const h = await startPage(t, { before: async (h) => h.signIn('a@example.com', 3) });
//     await h.page.getByText('Thread 0').waitFor();
//     assert.equal((await h.log('sync_now')).length, 1);
//   });
import { after } from 'node:test';
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, '../browser/package.json'));
const { chromium } = require('playwright-core');

const HARNESS = process.env.QUILLORY_UI_HARNESS ?? join(here, '../../build/tests/ui/ui_harness');
const CHROMIUM = process.env.QUILLORY_CHROMIUM || '/usr/bin/chromium';
const START_LIMIT_MS = 90_000;  // safety nets only, generous for a loaded machine

let browserPromise = null;
function browser() {
  browserPromise ??= chromium.launch({
    executablePath: CHROMIUM,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic'],
  });
  return browserPromise;
}
after(async () => { if (browserPromise) await (await browserPromise).close(); });

function exited(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) resolve();
    else child.once('exit', () => resolve());
  });
}

/**
 * Starts one harness process (`args`: its options, `limitMs`: how long it may
 * take to print its address); resolves with its address, token and header name.
 */
export async function startHarness({ args = [], limitMs = START_LIMIT_MS } = {}) {
  const child = spawn(HARNESS, args, { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, QUILLORY_LOG: 'off' } });
  const lines = createInterface({ input: child.stdout });
  const info = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('ui_harness did not start')), limitMs);
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`ui_harness exited with ${code}`)); });
    lines.once('line', (l) => { clearTimeout(timer); resolve(JSON.parse(l)); });
  });
  const h = new Harness(child, info);
  return h;
}

export class Harness {
  constructor(child, info) {
    this.child = child;
    this.url = info.url;
    this.token = info.token;
    this.header = info.header;
    this.google = info.google;
  }

  /** A control request; resolves with the JSON answer (fails on a status the caller did not expect). */
  async control(path, body, { method = body === undefined ? 'GET' : 'POST', ok = [200] } = {}) {
    const send = () => fetch(this.url + path, {
      method,
      headers: { [this.header]: this.token, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    let res;
    try {
      res = await send();
    } catch (e) {
      // A kept-alive connection the harness closed as the request left: it
      // read nothing of it, so the request is sent again on a new one.
      if (e?.cause?.code !== 'UND_ERR_SOCKET' || e.cause.socket?.bytesRead !== 0) throw e;
      res = await send();
    }
    const text = await res.text();
    if (!ok.includes(res.status)) throw new Error(`${path}: HTTP ${res.status} ${text}`);
    return text ? JSON.parse(text) : null;
  }

  /** Invocations of one command (or all), in arrival order: {seq, cmd, args, held, released, answer}. */
  log(cmd = '') { return this.control(`/test/log?cmd=${encodeURIComponent(cmd)}`); }
  /** Command names in arrival order. */
  async names() { return (await this.log()).map((c) => c.cmd); }
  /** Waits until `count` invocations of `cmd` arrived (or were answered; a held one counts once its command answered). */
  async waitFor(cmd, count = 1, answered = false) {
    await this.control('/test/wait', { cmd, count, answered });
  }
  /** Waits until `count` held invocations of `cmd` arrived. */
  async waitHeld(cmd, count = 1) {
    await this.control('/test/wait', { cmd, count, held: true });
  }
  /** Holds the answer of the next invocation of `cmd` whose arguments hold every member of `match`. */
  hold(cmd, match = {}) { return this.control('/test/hold', { cmd, match }); }
  /** Answers the next `times` such invocations with `error`; the command does not run. */
  /** `kind`: the failure's kind as the back end names it (none: "unexpected"). */
  fail(cmd, error, { times = 1, match = {}, kind } = {}) { return this.control('/test/fail', { cmd, error, times, match, kind }); }
  /** Answers the next `times` such invocations with `value` as a success; the command does not run. */
  answer(cmd, value, { times = 1, match = {} } = {}) { return this.control('/test/answer', { cmd, value, times, match }); }
  /** Lets the oldest held invocation answer: its own answer, or `error` in its place. */
  release(cmd, error, kind) { return this.control('/test/release', error === undefined ? { cmd } : { cmd, error, kind }); }
  /** Runs a command as the page would, unlogged: a change behind the page's back. */
  async invoke(cmd, args = {}) {
    const r = await this.control('/test/invoke', { cmd, args });
    if (!r.ok) throw new Error(`${cmd} failed: ${r.error}`);
    return r.value;
  }
  /** Sends an event to the page (after its event stream is open). */
  async emit(event, payload) {
    await this.control('/test/wait-stream', { count: 1 });
    return this.control('/test/emit', { event, payload });
  }
  calls() { return this.control('/test/calls'); }
  browserMode(mode, account) { return this.control('/test/browser', account ? { mode, account } : { mode }); }
  gmailFault(fault) { return this.control('/test/fake/gmail-fault', fault); }
  /** The account's messages at the fake: {id, labels, raw}. */
  fakeMessages(account) { return this.control(`/test/fake/messages?account=${encodeURIComponent(account)}`); }
  /** A user label at the fake on `messageIds` (a change on Gmail's side); resolves with its id. */
  async fakeLabel(account, name, messageIds = []) {
    return (await this.control('/test/fake/label', { account, name, messageIds })).id;
  }
  outage(on) { return this.control('/test/fake/outage', { on }); }
  /** Revokes the account's sign-in at the fake and expires every access token. */
  revoke(account) { return this.control('/test/fake/revoke', { account }); }
  store(sql) { return this.control('/test/store', { sql }); }
  /**
   * {advanceMs} moves the back end's time on; {wallOffsetMs} sets its wall
   * clock apart; {skipSleeps}; {hold: true} stops its time (only advanceMs
   * moves it), {hold: false} lets it run in real time again.
   */
  clock(change) { return this.control('/test/clock', change); }
  /** Adds one RFC 822 message to the account's mailbox at the fake; resolves with its id. */
  async fakeMessage(account, raw, labels = ['INBOX', 'UNREAD'], threadId) {
    return (await this.control('/test/fake/message', { account, raw, labels, ...(threadId ? { threadId } : {}) })).id;
  }
  /** Takes a label (a system one too) out of the fake's label list. */
  dropFakeLabel(account, id) { return this.control('/test/fake/label', { account, remove: id }); }
  /** Stops (false) or starts again (true) the back end's background workers. */
  workers(on) { return this.control('/test/workers', { on }); }
  /** A signed-in account with a seeded Gmail mailbox, synchronised once. */
  async signIn(email, threads = 0) {
    const r = await this.control('/test/sign-in', { email, threads });
    if (!r.ok) throw new Error(`sign-in of ${email} failed: ${r.error}`);
    return r.value;
  }

  /** Opens the page in a fresh Chromium context (`initScript`: runs before the page's own scripts). */
  async open({ width = 1280, height = 800, userAgent, initScript } = {}) {
    this.context = await (await browser()).newContext({
      locale: 'ja-JP',
      timezoneId: 'Asia/Tokyo',
      viewport: { width, height },
      extraHTTPHeaders: { [this.header]: this.token },
      ...(userAgent ? { userAgent } : {}),
    });
    await this.context.addInitScript(BARRIER_LISTENER);
    await this.context.addInitScript(IPC_WATCH);
    if (initScript) await this.context.addInitScript(initScript);
    // Every wait's deadline is a safety net only, generous for a loaded machine.
    this.context.setDefaultTimeout(90_000);
    this.page = await this.context.newPage();
    this.errors = [];
    this.page.on('pageerror', (e) => this.errors.push(e.message));
    await this.page.goto(this.url + '/');
    return this.page;
  }

  async stop() {
    await this.context?.close().catch(() => {});
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGTERM');
    await exited(this.child);
  }
}

/**
 * A fresh harness and page for one test, stopped when the test ends.
 * `before(h)` runs after the harness starts and before the page loads.
 */
export async function startPage(t, { before, ...openOptions } = {}) {
  const h = await startHarness();
  t.after(() => h.stop());
  if (before) await before(h);
  await h.open(openOptions);
  return h;
}

/** Boot of a signed-in account is over: its first synchronisation answered and the seeded inbox shows. */
export async function booted(h, subject = 'Thread 0') {
  await h.waitFor('sync_now', 1, true);
  await h.page.getByText(subject, { exact: true }).first().waitFor();
}

/**
 * Time stands still on both sides until the test moves it: the page's clock
 * (h.page.clock.runFor) and the back end's (h.clock({ advanceMs })). An undo
 * bar then stays and its window stays open however slowly a loaded machine
 * runs the next steps. Whatever must then reach the fake needs time to run
 * again (the request pacing waits on the clock too): the test lets the
 * windows pass with h.clock({ advanceMs, hold: false }).
 * The page's clock stops first, so the back end's undoUntil lies a full
 * window ahead of the page's time.
 */
export async function holdTime(h) {
  await h.page.clock.pauseAt(new Date());
  await h.clock({ hold: true });
}

/** How many invocations of `cmd` the harness logged so far. */
export const count = async (h, cmd) => (await h.log(cmd)).length;

/** The local search the page runs for its reads alone when the blank search field is focused. */
export const READ_AHEAD_QUERY = 'e';

/** Polls `get` until `pred` holds of its answer; a generous limit as a safety net only. */
export async function until(get, pred) {
  const limit = Date.now() + 90_000;
  for (;;) {
    const got = await get();
    if (pred(got) || Date.now() > limit) return got;
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Before the page's scripts: every event stream the page opens also hears
// the harness's barrier marks (an event name the page has no listener for).
const BARRIER_LISTENER = `{
  const Base = window.EventSource;
  if (Base) window.EventSource = class extends Base {
    constructor(...args) {
      super(...args);
      this.addEventListener('test-barrier', (e) => { window.__quilloryBarrier = JSON.parse(e.data); });
    }
  };
}`;
let barriers = 0;

/**
 * Every event sent before it has been handled by the page: events reach the
 * page in order on one stream, each handled (and its render flushed) before
 * the next, and the harness's mark comes last. The page's own state is not
 * touched, so a background worker's genuine "net-offline" cannot race it.
 */
export async function barrier(h) {
  const mark = `${process.pid}-${++barriers}`;
  await h.control('/test/wait-stream', { count: 1 });
  await h.control('/test/barrier', { mark });
  await h.page.waitForFunction((m) => window.__quilloryBarrier === m, mark);
}

// Before the page's scripts: the page's commands counted, sent and still
// open (an answer counts as open until its text is read), and the browser's
// own frame and timer functions kept for settled(), which must see real
// frames even while a test holds the page's clock.
const IPC_WATCH = `{
  const real = window.fetch.bind(window);
  const frame = window.requestAnimationFrame.bind(window);
  const later = window.setTimeout.bind(window);
  const ipc = window.__quilloryIpc = { sent: 0, open: 0 };
  ipc.frame = () => new Promise((r) => frame(() => later(r, 0)));
  window.fetch = async (input, init) => {
    if (!String(input?.url ?? input).endsWith('/ipc')) return real(input, init);
    ipc.sent++;
    ipc.open++;
    try {
      const res = await real(input, init);
      const text = await res.text();
      return new Response(text, { status: res.status, statusText: res.statusText, headers: res.headers });
    } finally {
      ipc.open--;
    }
  };
}`;

/**
 * The page is quiet: every event sent before it handled (a barrier), and
 * every command it sent answered and handled, except those the harness
 * holds; the handling, two frames on, sent no further command. A count of
 * commands taken after it holds until the test acts again (or an event, a
 * held answer or the page's own clock brings more).
 */
export async function settled(h) {
  const limit = Date.now() + 90_000;  // a safety net only
  for (;;) {
    await barrier(h);
    const page = await h.page.evaluate(async () => {
      const ipc = window.__quilloryIpc;
      const sent = ipc.sent;
      await ipc.frame();
      await ipc.frame();
      return { open: ipc.open, quiet: ipc.sent === sent };
    });
    const held = (await h.log()).filter((c) => c.held && !c.released && c.answer === null).length;
    if (page.quiet && page.open === held) return;
    if (Date.now() > limit) throw new Error(`the page never settled: ${JSON.stringify({ ...page, held })}`);
  }
}

/**
 * The ids of the rows the thread list shows, in order. The list renders only
 * the rows near its view and holds the rest (its rows element's `listed`);
 * the rendered rows are checked to be those rows in their places.
 */
export function rowIds(h) {
  return h.page.evaluate(() => {
    const ul = document.querySelector('ul.mb-rows');
    if (!ul) return [];
    const ids = ul.listed.map((r) => r.id);
    const shown = [...ul.querySelectorAll('li.mb-row')].map((e) => e.dataset.threadId);
    const at = ids.indexOf(shown[0]);
    if (shown.length === 0 || at < 0 || shown.some((id, i) => ids[at + i] !== id))
      throw new Error(`rendered rows [${shown}] are not a run of the listed [${ids}]`);
    return ids;
  });
}

/** Until the thread list shows `n` rows. */
export const rowCount = (h, n) =>
  h.page.waitForFunction((n) => (document.querySelector('ul.mb-rows')?.listed?.length ?? 0) === n, n);

/**
 * A real press at `at` of the frame text `link` (by default its centre) on
 * the link whose address starts with `address`, the page's own target over
 * it or the frame's link itself: capture listeners record what each release
 * landed on (the mouse answers
 * once the page handled its events), and a press that landed elsewhere is
 * aimed again from a fresh box, so a layout that moved between the aim and
 * the press costs a retry, never a lost click; a press on the target is
 * never repeated.
 */
export async function pressLink(h, link, address, at = (b) => ({ x: b.x + b.width / 2, y: b.y + b.height / 2 }), options = {}) {
  const misses = [];
  while (misses.length < 20) {
    const { x, y } = at(await link.boundingBox());
    await h.page.evaluate(() => {
      // The page's targets, and the frame's own links (Chromium runs the
      // page's listeners on the frame's document too).
      const watch = (doc, selector, attribute) => {
        if (doc.__releaseWatch) return;
        doc.__releaseWatch = true;
        doc.addEventListener('mouseup', (e) => window.__released.push(
          e.target.closest?.(selector)?.getAttribute(attribute) ?? e.target.tagName ?? '?'), true);
      };
      window.__released = [];
      watch(document, '.rd-link-hit', 'data-link');
      for (const f of document.querySelectorAll('iframe.rd-frame')) {
        if (f.contentDocument) watch(f.contentDocument, '[data-mail-link]', 'data-mail-link');
      }
    });
    await h.page.mouse.click(x, y, options);
    const landed = await h.page.evaluate(() => window.__released);
    if (landed.some((l) => l.startsWith(address))) return;
    misses.push({ x, y, landed });
  }
  throw new Error(`every press on the ${address} link missed: ${JSON.stringify(misses)}`);
}
