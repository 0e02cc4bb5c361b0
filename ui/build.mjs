// Builds the page into a directory: index.html, assets/index-<hash>.js and
// .css, favicon.svg, and script-hash.txt holding the CSP source of the
// script ('sha256-<Base64>'), which the shell adds to script-src.
// Usage: node build.mjs <out dir>
import * as esbuild from 'esbuild';
import { createHash } from 'node:crypto';
import { copyFileSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { basename, dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const out = resolve(process.argv[2] ?? join(here, 'build/page'));

rmSync(join(out, 'assets'), { recursive: true, force: true });
mkdirSync(join(out, 'assets'), { recursive: true });

const result = await esbuild.build({
  absWorkingDir: here,
  entryPoints: ['src/main.tsx'],
  bundle: true,
  format: 'esm',
  target: ['es2022', 'safari16', 'chrome110'],
  minify: true,
  legalComments: 'none',
  jsx: 'automatic',
  jsxImportSource: 'preact',
  outdir: join(out, 'assets'),
  entryNames: 'index-[hash]',
  assetNames: 'index-[hash]',
  metafile: true,
  logLevel: 'warning',
});

const outputs = Object.keys(result.metafile.outputs).map((p) => resolve(here, p));
const script = outputs.find((p) => p.endsWith('.js'));
const style = outputs.find((p) => p.endsWith('.css'));
if (!script || !style) throw new Error('build: expected one script and one style sheet');

const digest = createHash('sha256').update(readFileSync(script)).digest('base64');
const html = `<!doctype html>
<html lang="ja" autocapitalize="none">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Quillory</title>
<link rel="icon" type="image/svg+xml" href="/favicon.svg">
<link rel="stylesheet" href="/assets/${basename(style)}">
<script type="module" src="/assets/${basename(script)}"></script>
</head>
<body>
<div id="app"></div>
</body>
</html>
`;
writeFileSync(join(out, 'index.html'), html);
copyFileSync(join(here, 'public/favicon.svg'), join(out, 'favicon.svg'));
writeFileSync(join(out, 'script-hash.txt'), `'sha256-${digest}'`);
