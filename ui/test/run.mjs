// Compiles every test/*.test.mjs together with the page modules it imports
// (esbuild, for Node), then runs them with `node --test` in a fixed time zone.
// Usage: node test/run.mjs <out dir>
import * as esbuild from 'esbuild';
import { spawnSync } from 'node:child_process';
import { readdirSync, rmSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const out = resolve(process.argv[2] ?? join(here, '../build/test'));
const tests = readdirSync(here).filter((f) => f.endsWith('.test.mjs')).sort();
rmSync(out, { recursive: true, force: true });
await esbuild.build({
  absWorkingDir: here,
  entryPoints: tests.map((f) => join(here, f)),
  bundle: true,
  platform: 'node',
  format: 'esm',
  target: 'node20',
  outdir: out,
  outExtension: { '.js': '.mjs' },
  jsx: 'automatic',
  jsxImportSource: 'preact',
  logLevel: 'warning',
});
const files = tests.map((f) => join(out, f.replace(/\.mjs$/, '.mjs')));
const r = spawnSync(process.execPath, ['--test', ...files], { stdio: 'inherit', env: { ...process.env, TZ: 'Asia/Tokyo' } });
process.exit(r.status ?? 1);
