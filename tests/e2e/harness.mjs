// Starts the demo build under WebDriver for one test: the fake Google
// service, then quillory-demo --automation in its own D-Bus session with
// its own XDG directories and a remote-inspector address, then
// WebKitWebDriver attached to it (--target), and a session on the page.
// Each test gets everything fresh and stops it at the end.
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { WebDriver } from './webdriver.mjs';

export const BUILD = process.env.QUILLORY_BUILD_DIR ?? join(import.meta.dirname, '../../build');
const DEMO = join(BUILD, 'quillory-demo');
const FAKE = join(BUILD, 'tests/fake_google');
export const LIMIT_MS = 90_000;  // safety net for every wait, generous for a loaded machine

async function freePort() {
  const srv = createServer();
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  const { port } = srv.address();
  await new Promise((r) => srv.close(r));
  return port;
}

// Polls `probe` (a promise-returning function) every `everyMs` until it
// answers truthy; `limitMs` is the safety net.
export async function until(what, probe, { limitMs = LIMIT_MS, everyMs = 100 } = {}) {
  const end = Date.now() + limitMs;
  let last;
  for (;;) {
    try {
      const v = await probe();
      if (v) return v;
    } catch (e) { last = e; }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
    await new Promise((r) => setTimeout(r, everyMs));
  }
}

function exited(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) resolve({ code: child.exitCode, signal: child.signalCode });
    else child.once('exit', (code, signal) => resolve({ code, signal }));
  });
}

function childrenOf(pid) {
  const out = [];
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    const text = readFileSync(`/proc/${pid}/task/${tid}/children`, 'utf8').trim();
    if (text) out.push(...text.split(/\s+/).map(Number));
  }
  return out;
}

// The fake Google service in its own process: its base address, and its
// control address for what it saw (the Gmail requests, the mailbox).
export class Fake {
  // `seed`: a directory of .eml files (with optional .labels files beside
  // them); else `generate` threads. `account`: the one that signs in;
  // `signedIn`: it has a refresh token already (`refreshToken`). `state`:
  // a file the fake keeps its mailbox and tokens in when it stops, and
  // starts from when it is there. `slow`: "OPERATION:MS", every Gmail
  // request of that operation answered MS ms late.
  static async start({ seed, generate = 20, account, signedIn = false, state, slow } = {}) {
    const f = new Fake();
    const args = seed ? ['--gmail-seed', seed] : ['--generate', String(generate)];
    if (account) args.push('--account', account);
    if (signedIn) args.push('--signed-in');
    if (state) args.push('--state', state);
    if (slow) args.push('--slow', slow);
    f.process = spawn(FAKE, args, { stdio: ['ignore', 'pipe', 'inherit'] });
    f.ended = exited(f.process);
    const lines = await new Promise((resolve, reject) => {
      let buf = '';
      f.process.stdout.on('data', (d) => {
        buf += d;
        const got = buf.split('\n');
        if (got.length >= 3) resolve(got);
      });
      f.process.once('exit', (code) => reject(new Error(`fake_google ended with ${code}`)));
    });
    f.base = lines[0].trim();
    f.control = lines[1].trim().replace(/^control /, '');
    f.refreshToken = lines.find((l) => l.startsWith('refresh-token '))?.slice('refresh-token '.length).trim();
    return f;
  }

  async #get(path) {
    const res = await fetch(this.control + path);
    if (!res.ok) throw new Error(`fake control ${path}: HTTP ${res.status}`);
    return res.json();
  }
  // [{operation, method, account, path, body}], oldest first.
  requests() { return this.#get('/requests'); }
  // [{id, labels, raw}] of the signed-in account.
  messages() { return this.#get('/messages'); }

  async stop() {
    if (this.process.exitCode === null && this.process.signalCode === null) this.process.kill('SIGTERM');
    await this.ended;
  }
}

export class App {
  // `windowState`: the text of a saved ".window-state.json" to start with.
  // `fake` and `root`: a running fake and a home directory to use (and to
  // leave running and in place at stop), as for a second launch of one
  // installation. `keyring`: an unlocked gnome-keyring in the app's session,
  // its file kept in the home directory across launches. `compositing`: the
  // window composited as WebKit chooses, as a user's session runs it; off by
  // default, since under Xvfb a composited window's first snapshot can be blank.
  static async start({ args = [], windowState, fake, root, keyring = false, compositing = false } = {}) {
    const app = new App();
    app.ownRoot = !root;
    app.root = root ?? mkdtempSync(join(tmpdir(), 'quillory-e2e-'));
    app.env = {
      ...process.env,
      HOME: app.root,
      XDG_DATA_HOME: join(app.root, 'data'),
      XDG_CACHE_HOME: join(app.root, 'cache'),
      XDG_CONFIG_HOME: join(app.root, 'config'),
      XDG_STATE_HOME: join(app.root, 'state'),
      WEBKIT_DISABLE_COMPOSITING_MODE: '1',
      QUILLORY_LOG: 'debug',
    };
    delete app.env.DBUS_SESSION_BUS_ADDRESS;
    if (compositing) delete app.env.WEBKIT_DISABLE_COMPOSITING_MODE;
    if (windowState !== undefined) {
      const dir = join(app.env.XDG_CONFIG_HOME, 'quillory-demo/quillorydesk');
      mkdirSync(dir, { recursive: true, mode: 0o700 });
      writeFileSync(join(dir, '.window-state.json'), windowState, { mode: 0o600 });
    }
    try {
      app.ownFake = !fake;
      app.fakeService = fake ?? await Fake.start();
      app.googleBase = app.fakeService.base;
      const inspector = await freePort();
      app.args = ['--google-base', app.googleBase, '--automation', ...args];
      // With a keyring the session's shell unlocks it, then becomes the demo.
      const command = keyring
        ? ['--', 'sh', '-c', 'echo -n test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 && exec "$0" "$@"',
          DEMO, ...app.args]
        : ['--', DEMO, ...app.args];
      app.launchedAt = performance.now();
      app.session = spawn('dbus-run-session', command, {
        env: { ...app.env, WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}` },
        stdio: ['ignore', 'inherit', 'inherit'],
      });
      app.ended = exited(app.session);
      const driverPort = await freePort();
      app.driverProcess = spawn('WebKitWebDriver', [`--port=${driverPort}`, `--target=127.0.0.1:${inspector}`],
        { stdio: ['ignore', 'ignore', 'inherit'] });
      app.driver = new WebDriver(`http://127.0.0.1:${driverPort}`);
      await until('WebKitWebDriver', () => app.driver.status(), { everyMs: 10 });
      // W3C's defaults give a script 30 s and a page load 300 s: both become the safety net.
      await until('a session on the demo', () => app.driver.newSession({
        'webkitgtk:browserOptions': { binary: DEMO },
        timeouts: { script: LIMIT_MS, pageLoad: LIMIT_MS, implicit: 0 },
      }).then(() => true), { everyMs: 10 });
      await until('the page', () =>
        app.driver.execute("return document.documentElement.dataset.listening === 'true'"), { everyMs: 10 });
      app.pid = await until('the quillory-demo process', () =>
        childrenOf(app.session.pid).find((p) => readFileSync(`/proc/${p}/comm`, 'utf8').trim() === 'quillory-demo'));
    } catch (e) {
      await app.stop();
      throw e;
    }
    return app;
  }

  get fake() { return this.fakeService; }

  // The page's answer to one invocation (the reply envelope, parsed). The
  // shell answers with the reply's message text: the promise rejects with
  // it (src/shell/script_reply.h).
  async invoke(cmd, args = {}) {
    const text = await this.driver.executeAsync(
      `const done = arguments[arguments.length - 1];
       window.webkit.messageHandlers.ipc.postMessage(JSON.stringify({ cmd: arguments[0], args: arguments[1] }))
         .then((v) => done('resolved: ' + v), (e) => done(e instanceof Error ? e.message : 'rejected: ' + e));`, [cmd, args]);
    return JSON.parse(text);
  }

  // The demo's test hook (see src/shell/demo.cpp), answered the same way.
  async hook(message) {
    return this.driver.executeAsync(
      `const done = arguments[arguments.length - 1];
       window.webkit.messageHandlers.demo.postMessage(JSON.stringify(arguments[0]))
         .then((v) => done('resolved: ' + v), (e) => done(e instanceof Error ? e.message : 'rejected: ' + e));`,
      [message]);
  }

  // The view as a PNG, taken in the process (WebDriver's screenshot
  // command never answers under Xvfb).
  async screenshot() {
    const answer = await this.hook({ op: 'snapshot' });
    if (typeof answer !== 'string' || !answer.startsWith('png:')) throw new Error(`snapshot: ${answer}`);
    return Buffer.from(answer.slice(4), 'base64');
  }

  // Replaces the page's event entry point with a recorder: events are kept
  // in window.__events as [name, payload] and no longer reach the page.
  async recordEvents() {
    await this.driver.execute(`window.__events = []; window.__quillory_event = (n, p) => window.__events.push([n, p]);`);
  }
  async events() { return this.driver.execute('return window.__events'); }

  alive() {
    try { process.kill(this.pid, 0); return this.session.exitCode === null; } catch { return false; }
  }

  busAddress() {
    const env = readFileSync(`/proc/${this.pid}/environ`, 'utf8').split('\0');
    return env.find((e) => e.startsWith('DBUS_SESSION_BUS_ADDRESS='))?.slice('DBUS_SESSION_BUS_ADDRESS='.length);
  }

  logText() {
    try { return readFileSync(join(this.env.XDG_STATE_HOME, 'quillory-demo/quillorydesk/app.log'), 'utf8'); } catch { return ''; }
  }

  // Waits for the demo's session to end; its exit status.
  async exit() {
    let timer;
    const t = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error('the demo did not exit')), LIMIT_MS); });
    try { return await Promise.race([this.ended, t]); } finally { clearTimeout(timer); }
  }

  async stop() {
    if (this.driver) await this.driver.deleteSession().catch(() => {});
    this.driverProcess?.kill('SIGKILL');
    if (this.session && this.session.exitCode === null && this.session.signalCode === null) {
      if (this.pid) { try { process.kill(this.pid, 'SIGKILL'); } catch { /* gone */ } }
      // dbus-run-session ends its bus (and with it the keyring and the
      // accessibility bus) once its child is gone; a signal to it instead
      // would leave them running, holding the test's output open. The
      // signal is the last resort, after the safety net.
      let timer;
      const late = new Promise((r) => { timer = setTimeout(r, LIMIT_MS); });
      await Promise.race([this.ended, late]);
      clearTimeout(timer);
      if (this.session.exitCode === null && this.session.signalCode === null) this.session.kill('SIGTERM');
      await this.ended;
    }
    if (this.ownFake) await this.fakeService?.stop();
    if (this.ownRoot && this.root) rmSync(this.root, { recursive: true, force: true });
  }
}

// The mailbox's row subjects, in order.
export const rowSubjects = (app) => app.driver.execute(
  `return [...document.querySelectorAll('.mb-row .mb-subject')].map((e) => e.textContent);`);

export const signInButton = (app) => until('the sign-in button', () => app.driver.execute(
  `return [...document.querySelectorAll('button')].find((b) => b.textContent === 'Google でログイン' && !b.disabled) ?? null;`));

// A count from the demo's mail.db, read beside the running process; -1
// while it is not created yet, or busy for a moment (also when the answer
// is not a count: an empty one must not read as 0).
export function storeCount(app, sql) {
  const db = join(app.env.XDG_DATA_HOME, 'quillory-demo/quillorydesk/mail.db');
  try {
    const text = execFileSync('sqlite3', ['-readonly', db, sql], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
    return /^\d+$/.test(text) ? Number(text) : -1;
  } catch {
    return -1;
  }
}
