// Loads every rendered hostile page in headless Chromium and fails when any
// script runs (window.__pwned, a "PWNED" console line, a dialog, a script the
// page policy had to refuse) or, with remote images blocked, when any request
// leaves the page. The raw inputs are loaded too: they must trip the same
// detectors, which shows the check can see a hit.
// Usage: node hostile_check.mjs <directory of rendered pages>
import { chromium } from 'playwright-core';
import { readdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';

const dir = resolve(process.argv[2] ?? '.');
const executablePath = process.env.QUILLORY_CHROMIUM || '/usr/bin/chromium';
const browser = await chromium.launch({
  executablePath,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic'],
});

// Every wait of a load is a safety net only, generous for a loaded machine.
const LIMIT_MS = 90_000;
// How far the page's own clock is run after the load: a meta refresh or a
// timer due within this long has acted by the end of it.
const PAGE_CLOCK_MS = 30_000;

// Runs the page's clock PAGE_CLOCK_MS ahead on virtual time, as fast as the
// machine can. The browser spends the budget only when the page is idle and
// no fetch is pending, and reports it spent once every task due within it
// (a refresh, a timer, and what they start) has run: so what comes after is
// ordered after them, however slow the machine.
async function runPageClock(context, page) {
  const cdp = await context.newCDPSession(page);
  let timer;
  try {
    const spent = new Promise((resolve) => cdp.once('Emulation.virtualTimeBudgetExpired', resolve));
    const late = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`the page's clock did not pass ${PAGE_CLOCK_MS} ms`)), LIMIT_MS);
    });
    await cdp.send('Emulation.setVirtualTimePolicy', { policy: 'pauseIfNetworkFetchesPending', budget: PAGE_CLOCK_MS });
    await Promise.race([spent, late]);
  } finally {
    clearTimeout(timer);
    await cdp.detach().catch(() => {});
  }
}

async function load(file) {
  const url = pathToFileURL(join(dir, file)).href;
  const context = await browser.newContext();
  context.setDefaultTimeout(LIMIT_MS);
  const page = await context.newPage();
  const hits = [];
  const requests = [];
  page.on('console', (m) => {
    const text = m.text();
    if (text.includes('PWNED')) hits.push(`console: ${text}`);
    if (/Refused to (execute|load the script|run)/.test(text)) hits.push(`policy refused a script: ${text}`);
  });
  page.on('dialog', (d) => {
    hits.push(`dialog: ${d.message()}`);
    d.dismiss().catch(() => {});
  });
  context.on('request', (r) => {
    // mail-cid: is the app's own inline-image scheme, served locally.
    if (r.url() !== url && !r.url().startsWith('mail-cid:')) requests.push(r.url());
  });
  // Nothing may reach the network from here: answer every request locally.
  await context.route(/^(https?|wss?|ftp):/, (route) => route.abort());
  page.on('framenavigated', (f) => {
    if (f === page.mainFrame() && f.url() !== url) hits.push(`navigated to ${f.url()}`);
  });
  try {
    // The load event comes after the document and every subresource.
    await page.goto(url, { waitUntil: 'load' });
    await page.mouse.move(20, 20);
    await page.mouse.move(200, 200);
    // The moves and the autofocus are handled in a rendering update before
    // its frame callbacks: two frames on, both have acted.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await runPageClock(context, page);
    const flag = await page.evaluate(() => window.__pwned).catch(() => undefined);
    if (flag !== undefined) hits.push(`window.__pwned = ${flag}`);
  } catch (e) {
    hits.push(`load failed: ${e.message.split('\n')[0]}`);
  }
  await context.close();
  return { hits, requests };
}

const files = readdirSync(dir).filter((f) => f.endsWith('.html')).sort();
const results = new Map();
const queue = [...files];
await Promise.all(Array.from({ length: 6 }, async () => {
  while (queue.length) {
    const file = queue.shift();
    results.set(file, await load(file));
  }
}));
const failures = [];
let rawHits = 0;
let rendered = 0;
for (const file of files) {
  const { hits, requests } = results.get(file);
  if (file.endsWith('.raw.html')) {
    if (hits.length || requests.length) rawHits++;
    continue;
  }
  rendered++;
  for (const h of hits) failures.push(`${file}: ${h}`);
  if (file.endsWith('.blocked.html')) {
    for (const r of requests) failures.push(`${file}: request left the page: ${r}`);
  }
}
await browser.close();

console.log(`checked ${rendered} rendered pages; ${rawHits} raw inputs tripped the detectors`);
if (rendered === 0) failures.push('no rendered pages found');
if (rawHits === 0) failures.push('no raw input tripped a detector: the check sees nothing');
if (failures.length) {
  for (const f of failures) console.error(`FAIL ${f}`);
  process.exit(1);
}
