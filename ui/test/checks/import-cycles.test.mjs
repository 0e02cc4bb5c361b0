// The import-cycle check over tiny fixture trees: every kind of import makes
// an edge (static, re-export, type-only, dynamic, `import('…')` types), and
// imports in comments or strings, packages and styles make none.
// Run with `node --test` (CTest: ui_import_cycles_check_catches_cycles).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { cycles } from '../../scripts/check-import-cycles.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const fixture = (name) => join(here, 'cycles', name);
const script = join(here, '../../scripts/check-import-cycles.mjs');

test('cycles found in each fixture, with the modules of each and one cycle among them', () => {
  const cases = [
    ['two', [{ modules: ['a.ts', 'b.ts'], cycle: ['a.ts', 'b.ts', 'a.ts'] }]],
    ['through-types', [{ modules: ['a.ts', 'b.ts', 'c.ts'], cycle: ['a.ts', 'b.ts', 'c.ts', 'a.ts'] }]],
    ['self', [{ modules: ['a.ts'], cycle: ['a.ts', 'a.ts'] }]],
    ['dynamic', [{ modules: ['a.ts', 'b.ts'], cycle: ['a.ts', 'b.ts', 'a.ts'] }]],
    ['clean', []],
  ];
  for (const [name, want] of cases) {
    const r = cycles(fixture(name));
    assert.deepEqual(r.found, want, name);
    assert.deepEqual(r.unresolved, [], name);
  }
});

test('as a program: a cycle fails, a clean tree passes, an import naming no file is an error', () => {
  const run = (name) => spawnSync(process.execPath, [script, fixture(name)], { encoding: 'utf8' });
  const two = run('two');
  assert.equal(two.status, 1);
  assert.match(two.stderr, /^import cycle among a\.ts, b\.ts: a\.ts -> b\.ts -> a\.ts$/m);
  const clean = run('clean');
  assert.equal(clean.status, 0, clean.stderr);
  assert.match(clean.stdout, /5 files, no cycle/);
  const unresolved = run('unresolved');
  assert.equal(unresolved.status, 2);
  assert.match(unresolved.stderr, /unresolved import: a\.ts: \.\/missing\.ts/);
});
