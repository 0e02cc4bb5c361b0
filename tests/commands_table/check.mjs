// The back end's command table (src/commands/table.cpp) and the page's
// (the `Commands` interface of ui/src/commands.ts) are kept by hand: this
// check fails when they name different commands, or when a command's
// argument keys differ. The page's keys are read with the TypeScript
// compiler's own type checker, so an alias or an intersection counts as
// what it stands for; the back end's from each def<…>("name", Runs, {keys}).
// A number of commands either file's comments state must be the real one.
//
//   node tests/commands_table/check.mjs [ROOT]   checks ROOT (default: the repository)
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '..', '..');
const ts = createRequire(join(repo, 'ui', 'package.json'))('typescript');

/** name → argument keys, from the C++ table's text. */
export function backEndCommands(text) {
  const code = text.replace(/\/\/[^\n]*/g, '').replace(/\/\*[\s\S]*?\*\//g, '');
  const out = new Map();
  const def = /def<[^>]*>\(\s*"([^"]+)"\s*,\s*\w+\s*(?:,\s*\{([^}]*)\})?\s*\)/g;
  for (const m of code.matchAll(def)) {
    const keys = [...(m[2] ?? '').matchAll(/"([^"]*)"/g)].map((k) => k[1]);
    if (out.has(m[1])) throw new Error(`table.cpp: ${m[1]} is defined twice`);
    out.set(m[1], keys);
  }
  return out;
}

/** name → argument keys, from the page's `Commands` interface in `file`. */
export function pageCommands(file) {
  const program = ts.createProgram([file], { noEmit: true, strict: true, noResolve: true, types: [] });
  const checker = program.getTypeChecker();
  const source = program.getSourceFile(file);
  const iface = source?.statements.find((s) => ts.isInterfaceDeclaration(s) && s.name.text === 'Commands');
  if (!iface) throw new Error(`${file}: no interface Commands`);
  const out = new Map();
  for (const prop of checker.getDeclaredTypeOfSymbol(checker.getSymbolAtLocation(iface.name)).getProperties()) {
    const pair = checker.getTypeOfSymbolAtLocation(prop, iface);
    const [args] = checker.getTypeArguments(pair);
    if (!args) throw new Error(`${file}: ${prop.name} is not an [arguments, result] pair`);
    out.set(prop.name, checker.getPropertiesOfType(args).map((p) => p.name));
  }
  return out;
}

/** The differences, one sentence each; empty when the two agree. */
export function compare(backEnd, page) {
  const problems = [];
  for (const name of backEnd.keys())
    if (!page.has(name)) problems.push(`${name}: in table.cpp, not in commands.ts`);
  for (const [name, keys] of page) {
    const table = backEnd.get(name);
    if (!table) {
      problems.push(`${name}: in commands.ts, not in table.cpp`);
      continue;
    }
    const missing = table.filter((k) => !keys.includes(k));
    const extra = keys.filter((k) => !table.includes(k));
    if (missing.length) problems.push(`${name}: argument keys ${missing.join(', ')} not in commands.ts`);
    if (extra.length) problems.push(`${name}: argument keys ${extra.join(', ')} not in table.cpp`);
  }
  return problems;
}

/** The numbers of commands a file's text states ("the 46 commands", "besides the 46"). */
export function statedCounts(text) {
  return [...text.matchAll(/\b(\d+) commands\b|\bbesides the (\d+)\b/g)].map((m) => Number(m[1] ?? m[2]));
}

/** A stated number that is not the table's, one sentence each. */
export function compareCounts(file, text, count) {
  return statedCounts(text).filter((n) => n !== count).map((n) => `${file}: says ${n} commands, there are ${count}`);
}

export function check(root = repo) {
  const tableFile = join(root, 'src', 'commands', 'table.cpp');
  const pageFile = join(root, 'ui', 'src', 'commands.ts');
  const backEnd = backEndCommands(readFileSync(tableFile, 'utf8'));
  const page = pageCommands(pageFile);
  const counts = [
    ...compareCounts('table.cpp', readFileSync(tableFile, 'utf8'), backEnd.size),
    ...compareCounts('commands.ts', readFileSync(pageFile, 'utf8'), backEnd.size),
  ];
  return { problems: [...compare(backEnd, page), ...counts], count: backEnd.size };
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
  const { problems, count } = check(process.argv[2] ? resolve(process.argv[2]) : repo);
  for (const p of problems) console.error(`commands: ${p}`);
  if (problems.length) process.exit(1);
  console.log(`commands: ${count} commands, names and argument keys agree`);
}
