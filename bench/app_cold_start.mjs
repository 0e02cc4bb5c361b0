// Cold start of the whole application, run by hand (not in CTest):
//   xvfb-run -a -s "-screen 0 1280x800x24" node bench/app_cold_start.mjs [build-dir]
// One signed-in account with 10,000 threads (the generated store, its
// refresh token in the installation's keyring and known to the fake), five
// launches of quillory-demo, each from a fresh copy of the store: the time
// from the launch request to the first inbox row on screen (polled through
// WebDriver every 10 ms), and once idle the resident memory of the app and
// its WebKit processes. Target: the inbox painted within 1 s.
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';

if (process.argv[2]) process.env.QUILLORY_BUILD_DIR = resolve(process.argv[2]);
const { App, BUILD, Fake, until } = await import('../tests/e2e/harness.mjs');

const LAUNCHES = 5;
const IDLE_MS = 3000;
const SERVICE = 'quillorydesk-demo.oauth';  // the demo's keyring service
const ACCOUNT = 'acct0@example.com';        // the generator's first account

if (!process.env.DISPLAY) {
  console.error('needs a display: run under xvfb-run -a -s "-screen 0 1280x800x24"');
  process.exit(2);
}

function descendants(pid) {
  const out = [pid];
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    const text = readFileSync(`/proc/${pid}/task/${tid}/children`, 'utf8').trim();
    if (text) for (const child of text.split(/\s+/).map(Number)) out.push(...descendants(child));
  }
  return out;
}

// Resident and proportional (shared pages split between their users) sizes.
function memKiB(pid) {
  const text = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
  const get = (key) => Number(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm').exec(text)?.[1] ?? 0);
  return { rss: get('Rss'), pss: get('Pss') };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const fake = await Fake.start({ generate: 0, account: ACCOUNT, signedIn: true });
const root = mkdtempSync(join(tmpdir(), 'quillory-cold-start-'));
const env = {
  ...process.env, HOME: root, XDG_DATA_HOME: join(root, 'data'), XDG_CACHE_HOME: join(root, 'cache'),
  XDG_CONFIG_HOME: join(root, 'config'), XDG_STATE_HOME: join(root, 'state'),
};
delete env.DBUS_SESSION_BUS_ADDRESS;
const db = join(env.XDG_DATA_HOME, 'quillory-demo/quillorydesk/mail.db');
const pristine = join(root, 'pristine.db');
const times = [];
const memory = [];
try {
  // The store (generated once into the temp dir, then kept), and the token in
  // the keyring of this installation.
  execFileSync('dbus-run-session', ['--', 'sh', '-c',
    'echo -n test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 && exec "$0" "$@"',
    join(BUILD, 'bench/app_cold_start_seed'), tmpdir(), pristine, SERVICE, fake.refreshToken],
  { env, stdio: ['ignore', 'ignore', 'inherit'] });

  for (let i = 0; i < LAUNCHES; ++i) {
    for (const suffix of ['-wal', '-shm']) rmSync(db + suffix, { force: true });
    mkdirSync(dirname(db), { recursive: true, mode: 0o700 });
    copyFileSync(pristine, db);
    const app = await App.start({ fake, root, keyring: true });
    const attached = performance.now() - app.launchedAt;
    try {
      await until('the first inbox row', () => app.driver.execute(`return document.querySelector('.mb-row') !== null;`),
        30_000, 10);
      const ms = performance.now() - app.launchedAt;
      times.push(ms);
      await new Promise((r) => setTimeout(r, IDLE_MS));
      const pids = descendants(app.pid);
      const kib = pids.map(memKiB).reduce((a, m) => ({ rss: a.rss + m.rss, pss: a.pss + m.pss }), { rss: 0, pss: 0 });
      memory.push(kib);
      const names = pids.map((p) => readFileSync(`/proc/${p}/comm`, 'utf8').trim());
      console.log(`launch ${i + 1}: first row after ${ms.toFixed(0)} ms (page reachable by WebDriver after ${attached.toFixed(0)} ms); ` +
        `resident ${(kib.rss / 1024).toFixed(1)} MiB, proportional ${(kib.pss / 1024).toFixed(1)} MiB over ${names.join(', ')}`);
    } finally {
      await app.stop();
    }
  }
  console.log(`median first row: ${median(times).toFixed(0)} ms (target 1000 ms); ` +
    `median memory once idle: resident ${(median(memory.map((m) => m.rss)) / 1024).toFixed(1)} MiB, ` +
    `proportional ${(median(memory.map((m) => m.pss)) / 1024).toFixed(1)} MiB`);
} finally {
  await fake.stop();
  rmSync(root, { recursive: true, force: true });
}
