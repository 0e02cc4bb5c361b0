// Fails when the page's modules import each other in a cycle. Every import
// counts, type-only ones too: the modules are to read in one order, each
// after everything it names. TypeScript's pre-processor finds the imports
// (static, re-exports, dynamic and `import('…')` types; not comments or strings).
// Usage: node scripts/check-import-cycles.mjs <src dir>
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';

const SOURCE = /\.(ts|tsx|js|mjs)$/;

const walk = (dir) => readdirSync(dir).sort().flatMap((f) => {
  const p = join(dir, f);
  return statSync(p).isDirectory() ? walk(p) : SOURCE.test(f) ? [p] : [];
});

/** The source file a relative specifier names, or null when none exists. */
function resolveImport(from, spec) {
  const base = resolve(dirname(from), spec);
  const tries = [base, ...['.ts', '.tsx', '.js', '.mjs'].map((x) => base + x), ...['index.ts', 'index.tsx'].map((x) => join(base, x))];
  return tries.find((f) => existsSync(f) && statSync(f).isFile()) ?? null;
}

/** The import graph of the source files under `root` (file → files it imports) and the imports naming no file. */
export function importGraph(root) {
  const graph = new Map();
  const unresolved = [];
  for (const file of walk(root)) {
    const targets = new Set();
    for (const { fileName } of ts.preProcessFile(readFileSync(file, 'utf8'), true, true).importedFiles) {
      if (!fileName.startsWith('.')) continue;  // a package
      const target = resolveImport(file, fileName);
      if (target === null) unresolved.push({ file, spec: fileName });
      else if (SOURCE.test(target)) targets.add(target);
    }
    graph.set(file, [...targets].sort());
  }
  return { graph, unresolved };
}

/** The strongly connected components with a cycle (Tarjan), each as a sorted list. */
function cyclicComponents(graph) {
  let next = 0;
  const index = new Map();
  const low = new Map();
  const stack = [];
  const onStack = new Set();
  const out = [];
  const visit = (v) => {
    index.set(v, next); low.set(v, next); next++;
    stack.push(v); onStack.add(v);
    for (const w of graph.get(v) ?? []) {
      if (!index.has(w)) { visit(w); low.set(v, Math.min(low.get(v), low.get(w))); }
      else if (onStack.has(w)) low.set(v, Math.min(low.get(v), index.get(w)));
    }
    if (low.get(v) !== index.get(v)) return;
    const comp = [];
    let w;
    do { w = stack.pop(); onStack.delete(w); comp.push(w); } while (w !== v);
    if (comp.length > 1 || (graph.get(v) ?? []).includes(v)) out.push(comp.sort());
  };
  for (const v of [...graph.keys()].sort()) if (!index.has(v)) visit(v);
  return out;
}

/** A shortest cycle through `start` inside its component, as a path that ends where it began. */
function cycleThrough(graph, comp, start) {
  const inComp = new Set(comp);
  const prev = new Map();
  const queue = [start];
  for (let i = 0; i < queue.length; i++) {
    const v = queue[i];
    for (const w of graph.get(v) ?? []) {
      if (w === start) {
        const path = [start];
        for (let u = v; u !== start; u = prev.get(u)) path.splice(1, 0, u);
        return [...path, start];
      }
      if (inComp.has(w) && !prev.has(w)) { prev.set(w, v); queue.push(w); }
    }
  }
  return [start];
}

/**
 * The cycles under `root`: each cyclic component's modules and one shortest
 * cycle among them, as paths relative to `root`.
 */
export function cycles(root) {
  const { graph, unresolved } = importGraph(root);
  const name = (f) => relative(root, f).split('\\').join('/');
  return {
    files: graph.size,
    unresolved: unresolved.map((u) => `${name(u.file)}: ${u.spec}`),
    found: cyclicComponents(graph).map((comp) => ({ modules: comp.map(name), cycle: cycleThrough(graph, comp, comp[0]).map(name) })),
  };
}

function main(root) {
  if (!root) { console.error('usage: check-import-cycles.mjs <src dir>'); return 2; }
  const { found, unresolved, files } = cycles(resolve(root));
  if (unresolved.length) {
    console.error(unresolved.map((u) => `unresolved import: ${u}`).join('\n'));
    return 2;
  }
  if (found.length) {
    for (const c of found) console.error(`import cycle among ${c.modules.join(', ')}: ${c.cycle.join(' -> ')}`);
    console.error(`check-import-cycles: ${found.length} cycle(s)`);
    return 1;
  }
  console.log(`check-import-cycles: ${files} files, no cycle`);
  return 0;
}

// Run as a program; imported (by its test), only the functions.
if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) process.exit(main(process.argv[2]));
