// A public header declares what the rest of the program calls: a function
// that only the tests or the benchmarks call belongs in the file's
// *_internal.h, or carries "_for_testing" (or "ForTesting") in its name.
// This check names every function declared in a public header under src/
// whose name the program never uses, although tests/ or bench/ do.
//
// Declarations and definitions are read with Universal Ctags; a use is the
// name as a word in code (comments and string literals left out) anywhere
// under src/ other than a declaration or definition of it. A name shared by
// several functions counts as used when any use is found, so the check
// never names a function the program calls.
//
//   node tests/test_only/check.mjs [ROOT]   checks ROOT (default: the repository)
import { execFileSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');

function sources(dir, out = []) {
  if (!existsSync(dir)) return out;
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    if (e.name === 'node_modules' || e.name.startsWith('.')) continue;
    const p = join(dir, e.name);
    if (e.isDirectory()) sources(p, out);
    else if (/\.(h|hpp|cpp|cc)$/.test(e.name)) out.push(p);
  }
  return out;
}

/** The identifiers of C++ code with their line numbers, comments and literals left out. */
export function words(text) {
  const out = [];
  let line = 1;
  let i = 0;
  const n = text.length;
  while (i < n) {
    const c = text[i];
    if (c === '\n') { ++line; ++i; continue; }
    if (c === '/' && text[i + 1] === '/') {
      while (i < n && text[i] !== '\n') ++i;
      continue;
    }
    if (c === '/' && text[i + 1] === '*') {
      const end = text.indexOf('*/', i + 2);
      const stop = end === -1 ? n : end + 2;
      for (let k = i; k < stop; ++k) if (text[k] === '\n') ++line;
      i = stop;
      continue;
    }
    const raw = /^(?:u8|u|U|L)?R"([^(\s]{0,16})\(/.exec(text.slice(i, i + 24));
    if (raw) {
      const close = `)${raw[1]}"`;
      const end = text.indexOf(close, i + raw[0].length);
      const stop = end === -1 ? n : end + close.length;
      for (let k = i; k < stop; ++k) if (text[k] === '\n') ++line;
      i = stop;
      continue;
    }
    if (c === '"' || (c === "'" && !/[0-9A-Fa-f]/.test(text[i - 1] ?? ''))) {
      ++i;
      while (i < n && text[i] !== c && text[i] !== '\n') i += text[i] === '\\' ? 2 : 1;
      ++i;
      continue;
    }
    if (/[A-Za-z_]/.test(c)) {
      let j = i + 1;
      while (j < n && /\w/.test(text[j])) ++j;
      const word = text.slice(i, j);
      // An encoding prefix belongs to its literal.
      if (/^(u8|u|U|L)$/.test(word) && (text[j] === '"' || text[j] === "'")) {
        i = j;
        continue;
      }
      out.push({ word, line });
      i = j;
      continue;
    }
    if (/[0-9]/.test(c)) {
      while (i < n && /[\w.']/.test(text[i])) ++i;
      continue;
    }
    ++i;
  }
  return out;
}

/** Function prototypes and definitions: { name, kind, line, file } (file relative to root). */
function tags(root, files) {
  const out = execFileSync('ctags', ['-x', '--kinds-c++=pf', '--language-force=c++', ...files],
    { cwd: root, encoding: 'utf8', maxBuffer: 64 << 20 });
  const list = [];
  for (const l of out.split('\n')) {
    const m = /^(\S+)\s+(prototype|function)\s+(\d+)\s+(\S+)/.exec(l);
    if (m && /^[A-Za-z_]\w*$/.test(m[1])) list.push({ name: m[1], kind: m[2], line: Number(m[3]), file: m[4] });
  }
  return list;
}

export function check(root = repo) {
  const src = sources(join(root, 'src')).map((f) => relative(root, f));
  const found = tags(root, src);
  // Where each name is declared or defined: those places are no use.
  const declared = new Set(found.map((t) => `${t.file}:${t.line}:${t.name}`));
  const used = new Set();
  for (const file of src)
    for (const { word, line } of words(readFileSync(join(root, file), 'utf8')))
      if (!declared.has(`${file}:${line}:${word}`)) used.add(word);
  const tested = new Set();
  for (const dir of ['tests', 'bench'])
    for (const f of sources(join(root, dir)))
      for (const { word } of words(readFileSync(f, 'utf8'))) tested.add(word);

  const problems = [];
  const seen = new Set();
  for (const t of found) {
    if (!t.file.endsWith('.h') || t.file.endsWith('_internal.h') || /(ForTesting|_for_testing)$/.test(t.name)) continue;
    if (used.has(t.name) || !tested.has(t.name) || seen.has(t.name)) continue;
    seen.add(t.name);
    problems.push(`${t.file}:${t.line}: ${t.name} is called only by tests or benchmarks`);
  }
  return problems;
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
  const problems = check(process.argv[2] ? resolve(process.argv[2]) : repo);
  for (const p of problems) console.error(p);
  if (problems.length) {
    console.error(`test-only: ${problems.length} functions of public headers are for the tests alone: ` +
      'declare them in the file\'s *_internal.h (or name them …_for_testing)');
    process.exit(1);
  }
  console.log('test-only: every function of a public header is used by the program');
}
