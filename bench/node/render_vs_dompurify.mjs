// Render of the 200 generated newsletters by the project's renderer beside
// DOMPurify over jsdom, in alternating passes; prints each side's CPU time
// per pass and the median ratio (DOMPurify's CPU time over the renderer's).
//
// usage (after `npm ci` here and a build of the newsletter_pass target):
//   taskset -c N node bench/node/render_vs_dompurify.mjs BUILD_DIR [--passes 9]
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import createDOMPurify from 'dompurify';
import { JSDOM } from 'jsdom';

const args = process.argv.slice(2);
const build = args[0] ?? 'build';
const passes = Number(args[args.indexOf('--passes') + 1] || 9) || 9;
const helper = join(build, 'bench', 'newsletter_pass');

const dir = mkdtempSync(join(tmpdir(), 'newsletters-'));
execFileSync(helper, ['dump', dir]);
const pages = readdirSync(dir).sort().map((f) => readFileSync(join(dir, f), 'utf8'));
rmSync(dir, { recursive: true });

// The renderer's allow-lists, as far as DOMPurify's options can say them.
const ALLOWED_TAGS = ('a abbr acronym area article aside b bdi bdo blockquote br caption center cite code col ' +
  'colgroup data dd del details dfn div dl dt em figcaption figure footer h1 h2 h3 h4 h5 h6 header hgroup hr i ' +
  'img ins kbd li map mark nav ol p pre q rp rt rtc ruby s samp small span strike strong sub summary sup table ' +
  'tbody td th thead time tr tt u ul var wbr').split(' ');
const ALLOWED_ATTR = ('class id lang style title href hreflang dir cite align char charoff span datetime size ' +
  'width alt height src start background bgcolor cellpadding cellspacing summary colspan headers rowspan valign ' +
  'scope').split(' ');
const window = new JSDOM('').window;
const purify = createDOMPurify(window);
purify.addHook('afterSanitizeAttributes', (node) => {
  if (node.tagName === 'A') node.setAttribute('rel', 'noopener noreferrer');
});
const config = {
  ALLOWED_TAGS, ALLOWED_ATTR, ALLOW_DATA_ATTR: false, ALLOWED_URI_REGEXP: /^(?:https?|mailto|cid):/i,
  FORBID_CONTENTS: ['script', 'style'], WHOLE_DOCUMENT: false,
};

function purifyPass() {
  const start = process.cpuUsage();
  let bytes = 0;
  for (const page of pages) bytes += purify.sanitize(page, config).length;
  const used = process.cpuUsage(start);
  return { seconds: (used.user + used.system) / 1e6, bytes };
}

function renderPass() {
  const out = execFileSync(helper, ['run', '1'], { stdio: ['ignore', 'pipe', 'ignore'] });
  return Number(String(out).trim());
}

const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

purifyPass();  // warm-up: jsdom's and the JIT's first pass
const rows = [];
for (let i = 0; i < passes; ++i) {
  let p, r;
  if (i % 2 === 0) { p = purifyPass(); r = renderPass(); } else { r = renderPass(); p = purifyPass(); }
  rows.push({ purify: p.seconds, render: r, ratio: p.seconds / r });
  console.log(`pass ${i + 1}: dompurify ${p.seconds.toFixed(3)} s, render ${r.toFixed(4)} s, ratio ${(p.seconds / r).toFixed(1)}`);
}
const mb = pages.reduce((n, p) => n + Buffer.byteLength(p), 0) / 1e6;
console.log(`pages ${pages.length}, ${mb.toFixed(2)} MB; median dompurify ${median(rows.map((x) => x.purify)).toFixed(3)} s, ` +
  `render ${median(rows.map((x) => x.render)).toFixed(4)} s; ratio median ${median(rows.map((x) => x.ratio)).toFixed(1)} ` +
  `(min ${Math.min(...rows.map((x) => x.ratio)).toFixed(1)}, max ${Math.max(...rows.map((x) => x.ratio)).toFixed(1)})`);
