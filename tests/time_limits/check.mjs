// Finds literal time limits under 90 s in the tests: a limit a loaded machine
// can reach turns a passing test red. A wait in a test waits on state; a time
// limit is a safety net of 90 s or more. Tests about a time-out itself (a fake
// clock's window, an HTTP client's stall against a local peer) keep theirs,
// each named in allowed.mjs with its reason.
//
// What counts as a time limit (a literal, or a product of literals, below
// 90 s; zero never counts, it asks "now or not at all"):
//   JavaScript  an option or key named *timeout*/*Timeout*, deadline,
//               limitMs, WebDriver's pageLoad/implicit/script time-outs;
//               set(Default)(Navigation)Timeout(N); AbortSignal.timeout(N);
//               waitForTimeout(N); Date.now()/performance.now() + N; a
//               variable or parameter named *timeout*/*limit*/*deadline*;
//               setTimeout(f, N) that rejects, throws, kills or aborts, or
//               whose promise is raced (Promise.race) against the awaited work;
//               a Playwright context or page without setDefaultTimeout, a
//               WebDriver session without timeouts (their defaults: 30 s)
//   C++         a real clock's now() + D; a name holding *timeout*/*limit*/
//               *deadline*/give_up set to D (also SQLite's busy_timeout,
//               the pragma's and sqlite3_busy_timeout's milliseconds); D
//               given to wait*/within/spin_until/stop_background_workers/
//               try_lock_for outside a while/for line (there it is the step
//               of a poll); EXPECT/ASSERT_LT/LE of a real-clock duration
//               against D; cpp-httplib's set_read/write/connection/
//               keep_alive_timeout
//   CMake       TIMEOUT N, CTEST_TEST_TIMEOUT N (seconds)
//   shell       timeout [options] N, --timeout N, -timeout=N, curl's
//               --max-time/-m/--connect-timeout N, read -t N (seconds)
// Sleeps are not limits: sleep_for, a fake server's set_slow_delay, a fake
// clock's advance, setTimeout(resolve, N) as a poll's pause.
//
//   node tests/time_limits/check.mjs [ROOT [ALLOWED]]   scans ROOT (default: the
//   repository) against the list in ALLOWED (default: allowed.mjs beside it)
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

export const LIMIT_MS = 90_000;

// ---- source text without comments (strings kept: SQL and page scripts live in them) ----

function blank(s) { return s.replace(/[^\n]/g, ' '); }

// C++ and JavaScript: comments (and JavaScript's regular expressions) become
// spaces, lines keeping their numbers.
export function stripCLike(text, js) {
  const out = [];
  let kept = 0;  // text[kept, i) is code, copied as it is
  let last = '';  // last significant character, to tell a JS regex from a division
  const drop = (from, to) => { out.push(text.slice(kept, from), blank(text.slice(from, to))); kept = to; };
  let i = 0;
  while (i < text.length) {
    const c = text[i];
    const n = text[i + 1];
    if (c === '/' && n === '/') {
      const end = text.indexOf('\n', i);
      const stop = end === -1 ? text.length : end;
      drop(i, stop);
      i = stop;
    } else if (c === '/' && n === '*') {
      const end = text.indexOf('*/', i + 2);
      const stop = end === -1 ? text.length : end + 2;
      drop(i, stop);
      i = stop;
    } else if (!js && c === 'R' && n === '"' && !/\w/.test(text[i - 1] ?? '')) {
      const open = text.indexOf('(', i + 2);
      const delim = text.slice(i + 2, open);
      const end = text.indexOf(`)${delim}"`, open);
      i = end === -1 ? text.length : end + delim.length + 2;
      last = '"';
    } else if (c === '"' || c === "'" || (js && c === '`')) {
      let j = i + 1;
      while (j < text.length && text[j] !== c) {
        if (text[j] === '\\') j++;
        else if (c !== '`' && text[j] === '\n') break;
        j++;
      }
      i = j + 1;
      last = c;
    } else if (js && c === '/' && (last === '' || '(,=:[!&|?{};+-*%<>~^'.includes(last))) {
      let j = i + 1;
      let inClass = false;
      while (j < text.length && text[j] !== '\n') {
        if (text[j] === '\\') j++;
        else if (text[j] === '[') inClass = true;
        else if (text[j] === ']') inClass = false;
        else if (text[j] === '/' && !inClass) break;
        j++;
      }
      drop(i, j + 1);  // a pattern holds no time limit, only text that looks like one
      i = j + 1;
      last = '/';
    } else {
      if (c !== ' ' && c !== '\n' && c !== '\t' && c !== '\r') last = c;
      i++;
    }
  }
  out.push(text.slice(kept));
  return out.join('');
}

// CMake and shell: a # at a line's start or after white space opens a comment.
function stripHash(text) {
  return text.split('\n').map((l) => l.replace(/(^|\s)#.*$/, (m, lead) => lead + blank(m.slice(lead.length)))).join('\n');
}

// ---- literals ----

const NUM = String.raw`\d[\d'_]*(?:\.\d+)?`;
const num = (s) => Number(s.replace(/['_]/g, ''));
const UNIT_MS = { ms: 1, s: 1000, min: 60_000, h: 3_600_000, milliseconds: 1, seconds: 1000, minutes: 60_000, hours: 3_600_000 };

// A C++ duration literal: 90s, 1500ms, 1min, std::chrono::seconds(90), minutes{1}.
const CPP_DUR = String.raw`(?:(?:std::)?(?:chrono::)?(?:milliseconds|seconds|minutes|hours)\s*[({]\s*${NUM}\s*[)}]|\b${NUM}(?:ms|s|min|h)\b)`;
function cppDurations(expr) {
  const out = [];
  const re = new RegExp(String.raw`(?:std::)?(?:chrono::)?(milliseconds|seconds|minutes|hours)\s*[({]\s*(${NUM})\s*[)}]|\b(${NUM})(ms|s|min|h)\b`, 'g');
  for (const m of expr.matchAll(re)) out.push(m[1] ? num(m[2]) * UNIT_MS[m[1]] : num(m[3]) * UNIT_MS[m[4]]);
  return out;
}
const isCppDuration = (expr) => new RegExp(`^\\s*${CPP_DUR}\\s*$`).test(expr);

// A JavaScript literal in ms: 1500, 90_000, 30 * 1000.
const JS_LIT = String.raw`${NUM}(?:\s*\*\s*${NUM})*`;
const jsValue = (s) => s.split('*').map((p) => num(p.trim())).reduce((a, b) => a * b, 1);

const REAL_NOW = String.raw`\b(?:steady_clock|system_clock|high_resolution_clock|SteadyClock|SystemClock)::now\(\)`;

// ---- helpers over the text ----

function lineStarts(text) {
  const starts = [0];
  for (let i = 0; i < text.length; i++) if (text[i] === '\n') starts.push(i + 1);
  return starts;
}
function lineAt(starts, index) {
  let lo = 0;
  let hi = starts.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (starts[mid] <= index) lo = mid; else hi = mid - 1;
  }
  return lo + 1;
}

// The arguments of the call whose "(" is at `open`: top-level pieces and the end.
function callArgs(text, open) {
  const args = [];
  let depth = 0;
  let start = open + 1;
  for (let i = open; i < text.length; i++) {
    const c = text[i];
    if (c === '"' || c === "'" || c === '`') {
      let j = i + 1;
      while (j < text.length && text[j] !== c) { if (text[j] === '\\') j++; j++; }
      i = j;
      continue;
    }
    if ('([{'.includes(c)) depth++;
    else if (')]}'.includes(c)) {
      depth--;
      if (depth === 0) { args.push(text.slice(start, i)); return { args, end: i }; }
    } else if (c === ',' && depth === 1) {
      args.push(text.slice(start, i));
      start = i + 1;
    }
  }
  return { args, end: text.length };
}

// The right-hand side of an assignment starting at `from`, up to the end of
// its statement, argument or member (a ; , ) or } at its own depth).
function rhs(text, from) {
  let depth = 0;
  for (let i = from; i < text.length; i++) {
    const c = text[i];
    if (c === '"' || c === "'" || c === '`') {
      let j = i + 1;
      while (j < text.length && text[j] !== c && text[j] !== '\n') { if (text[j] === '\\') j++; j++; }
      i = j;
      continue;
    }
    if ('([{'.includes(c)) depth++;
    else if (')]}'.includes(c)) { if (depth === 0) return text.slice(from, i); depth--; }
    else if ((c === ';' || c === ',') && depth === 0) return text.slice(from, i);
  }
  return text.slice(from);
}

const TIME_NAME = /timeout|deadline|limit|give_?up/i;

// ---- the rules ----

function scanJs(code) {
  const found = [];
  const add = (index, form, ms) => { if (ms > 0 && ms < LIMIT_MS) found.push({ index, form, ms }); };

  // Options and keys: { timeout: 15000 }, { navigationTimeout: … }, { limitMs: … }, WebDriver's timeouts.
  for (const m of code.matchAll(new RegExp(String.raw`(?<![\w$.])['"]?([A-Za-z_$][\w$]*)['"]?\s*:\s*(${JS_LIT})(?![\w.])`, 'g'))) {
    const key = m[1];
    const before = code.slice(Math.max(0, m.index - 80), m.index);
    if (/timeout|deadline/i.test(key) || /^limit_?ms$/i.test(key) || /^(pageLoad|implicit)$/.test(key)
      || (key === 'script' && /timeouts/.test(before))) add(m.index, `option ${key}`, jsValue(m[2]));
  }
  for (const m of code.matchAll(new RegExp(String.raw`\b(set(?:Default)?(?:Navigation)?Timeout)\(\s*(${JS_LIT})\s*\)`, 'g')))
    add(m.index, m[1], jsValue(m[2]));
  for (const m of code.matchAll(new RegExp(String.raw`\bAbortSignal\.timeout\(\s*(${JS_LIT})\s*\)`, 'g')))
    add(m.index, 'AbortSignal.timeout', jsValue(m[1]));
  for (const m of code.matchAll(new RegExp(String.raw`\bwaitForTimeout\(\s*(${JS_LIT})\s*\)`, 'g')))
    add(m.index, 'waitForTimeout', jsValue(m[1]));
  for (const m of code.matchAll(new RegExp(String.raw`\b(?:Date|performance)\.now\(\)\s*\+\s*(${JS_LIT})(?![\w.])`, 'g')))
    add(m.index, 'now() + N', jsValue(m[1]));
  // Names: const LIMIT_MS = 5000, let deadline = …, a parameter's default (limit = 5000, { limitMs = 5000 }).
  for (const m of code.matchAll(new RegExp(String.raw`(?:\b(?:const|let|var)\s+|[({,]\s*)([A-Za-z_$][\w$]*)\s*=\s*(${JS_LIT})(?![\w.])`, 'g'))) {
    if (TIME_NAME.test(m[1])) add(m.index, `name ${m[1]}`, jsValue(m[2]));
  }

  // The drivers' own defaults: Playwright gives an action or a navigation
  // 30 s, W3C WebDriver a script 30 s, unless the file sets its own.
  const playwright = code.match(/\.(?:newContext|newPage)\(/);
  if (playwright && !/\bsetDefault(?:Navigation)?Timeout\(/.test(code)) add(playwright.index, "Playwright's default", 30_000);
  const webdriver = code.match(/\.newSession\(/);
  if (webdriver && !/\btimeouts\b/.test(code)) add(webdriver.index, "WebDriver's default script time-out", 30_000);

  // setTimeout(cb, N): a deadline when the callback fails the wait, or when
  // its promise is raced against what the test waits for.
  const racedSpans = [];  // [from, to): a race's arguments, and the definitions of what they name
  const racedNames = new Set();
  for (const m of code.matchAll(/\bPromise\.race\(/g)) {
    const open = m.index + m[0].length - 1;
    const { args, end } = callArgs(code, open);
    racedSpans.push([open, end]);
    for (const id of args.join(',').matchAll(/[A-Za-z_$][\w$]*/g)) racedNames.add(id[0]);
  }
  for (const id of racedNames) {
    for (const d of code.matchAll(new RegExp(String.raw`\b(?:const|let|var)\s+${id.replace(/\$/g, '\\$')}\s*=`, 'g')))
      racedSpans.push([d.index, d.index + d[0].length + rhs(code, d.index + d[0].length).length]);
  }
  for (const m of code.matchAll(/\bsetTimeout\(/g)) {
    const open = m.index + m[0].length - 1;
    const { args } = callArgs(code, open);
    if (args.length < 2) continue;
    const delay = args[args.length - 1].trim();
    if (!new RegExp(`^${JS_LIT}$`).test(delay)) continue;
    const callback = args.slice(0, -1).join(',');
    const fails = /\b(reject|throw|Error|kill|abort|exit|fail)\b/.test(callback);
    const inRace = racedSpans.some(([a, b]) => m.index >= a && m.index < b);
    if (fails || inRace) add(m.index, 'setTimeout deadline', jsValue(delay));
  }
  return found;
}

function scanCpp(code) {
  const found = [];
  const add = (index, form, ms) => { if (ms > 0 && ms < LIMIT_MS) found.push({ index, form, ms }); };
  const minOf = (expr) => { const d = cppDurations(expr).filter((v) => v > 0); return d.length ? Math.min(...d) : 0; };
  const lineOf = (index) => {
    const a = code.lastIndexOf('\n', index) + 1;
    const b = code.indexOf('\n', index);
    return code.slice(a, b === -1 ? code.length : b);
  };

  // A real clock's now() + D: a deadline.
  for (const m of code.matchAll(new RegExp(String.raw`${REAL_NOW}\s*\+\s*(${CPP_DUR})`, 'g')))
    add(m.index, 'now() + D', minOf(m[1]));

  // A time-out by its name: .timeout = 5s, kCallTimeout = 2000ms, give_up{…}, busy_timeout = 50.
  for (const m of code.matchAll(new RegExp(String.raw`(?<![\w])([A-Za-z_]\w*)\s*(?:=(?!=)|\{(?=\s*${CPP_DUR}\s*\}))`, 'g'))) {
    const name = m[1];
    if (!TIME_NAME.test(name)) continue;
    const value = rhs(code, m.index + m[0].length);
    let ms = minOf(value);
    // A plain number is a time only under a time's name: milliseconds, or seconds when the name says so.
    if (!ms && /timeout|deadline|_ms$|Ms$/i.test(name) && /^\s*\d+\s*["'\s;,)}]/.test(value + ';')) {
      const n = num(value.trim().match(/^\d+/)[0]);
      ms = /(_s|sec|seconds)$/i.test(name) ? n * 1000 : n;
    }
    add(m.index, `name ${name}`, ms);
  }

  // Waits given a literal: cv.wait_for(l, 30s, …), within(5s, …), wait_for_code("st", 60s).
  for (const m of code.matchAll(/\b(wait\w*|\w+_wait|within|spin_until|stop_background_workers|try_lock_for|try_lock_until)\s*\(/g)) {
    if (/\b(while|for)\s*\(/.test(lineOf(m.index))) continue;  // the step of a poll
    const { args } = callArgs(code, m.index + m[0].length - 1);
    for (const a of args) if (isCppDuration(a)) add(m.index, `${m[1]}(D)`, minOf(a));
  }

  // EXPECT_LT(elapsed, 5s) where elapsed is read from a real clock.
  const realVars = new Set();
  for (const m of code.matchAll(new RegExp(String.raw`\b([A-Za-z_]\w*)\s*=\s*[^;]*${REAL_NOW}`, 'g'))) realVars.add(m[1]);
  for (const m of code.matchAll(/\b(EXPECT|ASSERT)_(LT|LE|GT|GE)\s*\(/g)) {
    const { args } = callArgs(code, m.index + m[0].length - 1);
    if (args.length < 2) continue;
    const [a, b] = m[2].startsWith('L') ? args : [args[1], args[0]];
    const real = new RegExp(REAL_NOW).test(a) || [...realVars].some((v) => new RegExp(`^\\s*${v}\\b`).test(a));
    if (real && isCppDuration(b)) add(m.index, `${m[1]}_${m[2]} on a real clock`, minOf(b));
  }

  // SQLite's busy wait set by the C call, in milliseconds.
  for (const m of code.matchAll(/\bsqlite3_busy_timeout\s*\(/g)) {
    const { args } = callArgs(code, m.index + m[0].length - 1);
    const n = (args[1] ?? '').trim();
    if (/^\d[\d']*$/.test(n)) add(m.index, 'sqlite3_busy_timeout', num(n));
  }

  // cpp-httplib's server and client time-outs, in seconds (a server closes a
  // connection whose next request, the first too, is later than keep-alive).
  for (const m of code.matchAll(/\bset_(read|write|connection|keep_alive)_timeout\s*\(\s*(\d+)/g))
    add(m.index, `set_${m[1]}_timeout`, num(m[2]) * 1000);
  return found;
}

function scanCmake(code) {
  const found = [];
  for (const m of code.matchAll(/\b(?:CTEST_TEST_|DART_TESTING_)?TIMEOUT\s+"?(\d+)/g)) {
    const ms = num(m[1]) * 1000;
    if (ms > 0 && ms < LIMIT_MS) found.push({ index: m.index, form: 'TIMEOUT', ms });
  }
  return found;
}

function scanShell(code) {
  const found = [];
  const unit = { s: 1000, m: 60_000, h: 3_600_000 };
  const add = (index, form, n, u) => {
    const ms = Number(n) * unit[u || 's'];
    if (ms > 0 && ms < LIMIT_MS) found.push({ index, form, ms });
  };
  const N = String.raw`(\d+(?:\.\d+)?)([smh]?)\b`;
  // timeout(1) may take options before its duration: -k 5, --signal=KILL, -s KILL.
  const timeoutCmd = String.raw`timeout(?:\s+(?:-[ks]\s+\S+|--\w[\w-]*(?:=\S+)?|-\w+))*\s+`;
  for (const m of code.matchAll(new RegExp(String.raw`(?:^|[\s;|&(])(?:${timeoutCmd}|--timeout[= ]|-timeout=)${N}`, 'g')))
    add(m.index, 'timeout', m[1], m[2]);
  for (const m of code.matchAll(new RegExp(String.raw`\bcurl\b[^\n]*?\s(--max-time|--connect-timeout|-m)[= ]\s*${N}`, 'g')))
    add(m.index, `curl ${m[1]}`, m[2], m[3]);
  for (const m of code.matchAll(new RegExp(String.raw`(?:^|[\s;|&(])read\s+(?:-\w+\s+)*-t\s*${N}`, 'g')))
    add(m.index, 'read -t', m[1], m[2]);
  return found;
}

export function languageOf(path) {
  if (/\.(cpp|cc|h|hpp)$/.test(path)) return 'cpp';
  if (/\.(mjs|js|cjs|ts)$/.test(path)) return 'js';
  if (/(^|\/)CMakeLists\.txt$|\.cmake$/.test(path)) return 'cmake';
  if (/\.sh$/.test(path)) return 'shell';
  return null;
}

/** The time limits under 90 s in one file's text: [{ line, form, ms, text }]. */
export function scan(path, text) {
  const lang = languageOf(path);
  if (!lang) return [];
  const code = lang === 'cpp' || lang === 'js' ? stripCLike(text, lang === 'js') : stripHash(text);
  const found = { cpp: scanCpp, js: scanJs, cmake: scanCmake, shell: scanShell }[lang](code);
  const lines = text.split('\n');
  const starts = lineStarts(code);
  const seen = new Set();
  return found
    .map((f) => { const line = lineAt(starts, f.index); return { line, form: f.form, ms: f.ms, text: lines[line - 1].trim() }; })
    .filter((f) => { const k = `${f.line} ${f.form}`; if (seen.has(k)) return false; seen.add(k); return true; })
    .sort((a, b) => a.line - b.line);
}

// ---- the repository ----

// Where the tests and what runs them live; fixtures, installed packages and
// this check's own probes stay out.
const ROOTS = ['tests', 'ui/test', 'ui/CMakeLists.txt', 'CMakeLists.txt', 'cmake', 'scripts'];
const SKIP = /(^|\/)(node_modules|tests\/data|tests\/fuzz\/seeds|tests\/fuzz\/crashes|tests\/time_limits)(\/|$)/;

function* files(root, rel) {
  const full = join(root, rel);
  let st;
  try { st = statSync(full); } catch { return; }
  if (SKIP.test(rel)) return;
  if (st.isDirectory()) {
    for (const e of readdirSync(full).sort()) yield* files(root, rel ? `${rel}/${e}` : e);
  } else if (languageOf(rel)) {
    yield rel;
  }
}

/**
 * Scans the repository at `root`: every finding, the ones no entry of
 * `allowed` covers, and the entries that cover nothing (stale).
 */
export function check(root, allowed) {
  const findings = [];
  for (const r of ROOTS) for (const f of files(root, r)) {
    for (const hit of scan(f, readFileSync(join(root, f), 'utf8'))) findings.push({ file: f, ...hit });
  }
  const used = new Set();
  const unallowed = findings.filter((f) => {
    const i = allowed.findIndex((a) => a.file === f.file && f.text.includes(a.text));
    if (i === -1) return true;
    used.add(i);
    return false;
  });
  const stale = allowed.filter((_, i) => !used.has(i));
  return { findings, unallowed, stale };
}

const seconds = (ms) => `${ms / 1000} s`;

// What to write instead, by the form found.
export function hint(form) {
  if (form === "Playwright's default")
    return 'Playwright gives every action and navigation 30 s unless asked: call context.setDefaultTimeout(90_000) (and '
      + 'setDefaultNavigationTimeout) on each context or page this file makes';
  if (form.startsWith('WebDriver'))
    return 'WebDriver gives a script 30 s unless asked: pass timeouts: { script: 90_000, pageLoad: 90_000 } with the session';
  if (form === 'setTimeout deadline')
    return 'a timer that fails or is raced against the work is a deadline: wait for the event itself, or give the timer 90_000 ms';
  if (form === 'waitForTimeout')
    return 'a fixed pause is a guess: wait for the state it stands for (locator.waitFor, expect.poll, an until() helper)';
  if (form === 'TIMEOUT')
    return 'a CTest entry\'s TIMEOUT is its whole budget: 90 or more, sized for two loaded cores';
  if (form === 'timeout' || form.startsWith('curl') || form === 'read -t')
    return 'a command\'s limit in a script the tests run: 90 s or more, or none';
  if (/wait|within|spin_until|stop_background_workers|try_lock/.test(form))
    return 'a wait given a duration: pass 90s or more (a safety net), or wait on the condition alone';
  if (form.startsWith('EXPECT') || form.startsWith('ASSERT'))
    return 'an upper bound on real time fails on a loaded machine: read the time from the fake clock, or measure it in bench/';
  return 'make it a safety net of 90 s (90s, 90_000, 90) or more, or wait on state instead';
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
  const here = dirname(fileURLToPath(import.meta.url));
  const root = resolve(process.argv[2] ?? join(here, '../..'));
  const list = process.argv[3] ? pathToFileURL(resolve(process.argv[3])).href : './allowed.mjs';
  const { allowed } = await import(list);
  const { findings, unallowed, stale } = check(root, allowed);
  for (const f of unallowed) {
    console.error(`${f.file}:${f.line}: ${f.form}: a time limit of ${seconds(f.ms)}, under ${seconds(LIMIT_MS)}: ${f.text}`);
    console.error(`  fix: ${hint(f.form)}.`);
  }
  for (const a of stale)
    console.error(`tests/time_limits/allowed.mjs: stale entry, nothing in ${a.file} holds "${a.text}": remove it or follow the line it named`);
  if (unallowed.length) {
    const f = unallowed[0];
    console.error(`time limits: ${unallowed.length} under ${seconds(LIMIT_MS)}; a loaded machine reaches any of them and turns the test red. `
      + 'Only a test whose subject is the time-out itself (it must fire, on a fake clock or against a peer that answers too late) '
      + `keeps a short one, named in tests/time_limits/allowed.mjs with its reason, e.g.\n`
      + `  { file: '${f.file}', text: '${f.text.slice(0, 60).replace(/'/g, "\\'")}', reason: '<why the time-out is the subject>' },`);
  }
  if (unallowed.length || stale.length) process.exit(1);
  console.log(`time limits: ${findings.length} under ${seconds(LIMIT_MS)}, each a test about its time-out (allowed.mjs); `
    + `no other in ${relative(process.cwd(), root) || '.'}`);
}
