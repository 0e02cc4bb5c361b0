#!/usr/bin/env bash
# After a whole CTest run: adds up the gtest reports (each gtest entry writes
# build/test-results/gtest/<entry>.json) and fails when a test that a program
# listed at registration (build/test-results/gtest/listed/<program>.txt) has
# no result, so no test is lost between the listing and the run.
# Usage: scripts/gtest-count.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build}"
exec node - "$dir" <<'JS'
const { existsSync, readdirSync, readFileSync } = require('node:fs');
const { join } = require('node:path');
const dir = join(process.argv[2], 'test-results/gtest');
const listedDir = join(dir, 'listed');
if (!existsSync(listedDir)) { console.error(`gtest-count: nothing listed under ${listedDir}`); process.exit(1); }
const listed = new Set();
for (const f of readdirSync(listedDir)) {
  for (const name of readFileSync(join(listedDir, f), 'utf8').split('\n')) if (name) listed.add(name);
}
const ran = new Map();
let entries = 0;
for (const f of readdirSync(dir).filter((f) => f.endsWith('.json'))) {
  entries++;
  const r = JSON.parse(readFileSync(join(dir, f), 'utf8'));
  for (const s of r.testsuites ?? []) {
    for (const t of s.testsuite ?? []) ran.set(`${s.name}.${t.name}`, t.result === 'SKIPPED' ? 'skipped' : t.failures ? 'failed' : 'passed');
  }
}
const count = (what) => [...ran.values()].filter((v) => v === what).length;
const missing = [...listed].filter((n) => !ran.has(n));
console.log(`gtest-count: ${listed.size} tests listed, ${ran.size} run in ${entries} processes`);
if (missing.length) {
  console.error(`gtest-count: ${missing.length} listed tests never ran:\n  ${missing.slice(0, 50).join('\n  ')}`);
}
console.log(`gtest: ${count('passed')} passed, ${count('failed') + missing.length} failed, ${count('skipped')} skipped`);
if (missing.length || count('failed')) process.exit(1);
JS
