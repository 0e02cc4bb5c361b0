// Fails when page sources write raw HTML or evaluate text as code. Only the
// frame module may set srcdoc (and read the serialised document), only the
// editor module may write sanitiser output with innerHTML.
// Usage: node scripts/check-raw-html.mjs <src dir>
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';

const RULES = [
  ['innerHTML', /\binnerHTML\b/],
  ['outerHTML', /\bouterHTML\b/],
  ['insertAdjacentHTML', /\binsertAdjacentHTML\b/],
  ['document.write', /\bdocument\s*\.\s*write(ln)?\b/],
  ['dangerouslySetInnerHTML', /\bdangerouslySetInnerHTML\b/],
  ['eval', /(^|[^.\w])eval\s*\(/],
  ['new Function', /\bnew\s+Function\b/],
  ['srcdoc', /\bsrcdoc\b/i],
  ['createContextualFragment', /\bcreateContextualFragment\b/],
];
const ALLOWED = { 'dom/frame.ts': ['srcdoc', 'outerHTML'], 'dom/editor.ts': ['innerHTML'] };

export function findings(text, rel) {
  const out = [];
  text.split('\n').forEach((line, i) => {
    for (const [name, re] of RULES) {
      if (re.test(line) && !(ALLOWED[rel] ?? []).includes(name)) out.push(`${rel}:${i + 1}: ${name}: ${line.trim()}`);
    }
  });
  return out;
}

// The check must see what it looks for.
const probe = findings('a.innerHTML = x;\nb.insertAdjacentHTML("x", y);\neval("1");\nnew Function("x");\nf.srcdoc = s;\n<i dangerouslySetInnerHTML={x} />\ndocument.write(s);', 'x.tsx');
if (probe.length !== 7) { console.error('check-raw-html: self-check failed', probe); process.exit(2); }
if (findings('el.innerHTML = s;', 'dom/editor.ts').length !== 0) { console.error('check-raw-html: allowance broken'); process.exit(2); }

const root = process.argv[2];
if (!root) { console.error('usage: check-raw-html.mjs <src dir>'); process.exit(2); }
const walk = (dir) => readdirSync(dir).flatMap((f) => {
  const p = join(dir, f);
  return statSync(p).isDirectory() ? walk(p) : /\.(ts|tsx|js|mjs)$/.test(f) ? [p] : [];
});
const files = walk(root);
const all = files.flatMap((f) => findings(readFileSync(f, 'utf8'), relative(root, f).split('\\').join('/')));
if (all.length) {
  console.error(all.join('\n'));
  console.error(`check-raw-html: ${all.length} finding(s)`);
  process.exit(1);
}
console.log(`check-raw-html: ${files.length} files clean`);
