// The test-only check names a public header's function that only tests
// call, and nothing the program uses, whatever form the use takes.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { test } from 'node:test';

import { check, words } from './check.mjs';

function tree(files) {
  const root = mkdtempSync(join(tmpdir(), 'test-only-check-'));
  for (const [path, text] of Object.entries(files)) {
    mkdirSync(dirname(join(root, path)), { recursive: true });
    writeFileSync(join(root, path), text);
  }
  return root;
}

test('only the functions the program never uses are named', () => {
  const root = tree({
    'src/core/a.h': [
      '#pragma once',
      'int used_by_a_call();',
      'int used_by_the_pointer();',
      'int only_in_a_comment();',
      'int only_in_a_string();',
      'int only_tested();',
      'int never_used();',
      'int marked_for_testing();',
      'struct S {',
      '    int member_tested() const;',
      '    int member_used() const { return 1; }',
      '};',
    ].join('\n'),
    'src/core/a_internal.h': '#pragma once\nint internal_tested();\n',
    'src/core/a.cpp': [
      '#include "core/a.h"',
      'int used_by_a_call() { return 1; }',
      'int only_tested() { return 0; }',
      'int S::member_tested() const { return 2; }',
      '// only_in_a_comment() is not a use',
      'const char* text = "only_in_a_string()";',
      'auto* pointer = &used_by_the_pointer;',
      'int run(const S& s) { return used_by_a_call() + s.member_used(); }',
    ].join('\n'),
    'tests/core/a_test.cpp': [
      'int t = only_tested() + only_in_a_comment() + only_in_a_string() + marked_for_testing();',
      'int u = internal_tested() + S{}.member_tested() + used_by_a_call() + used_by_the_pointer();',
    ].join('\n'),
  });
  try {
    const named = check(root).map((p) => p.replace(/^src\/core\/a\.h:\d+: (\w+) .*$/, '$1')).sort();
    assert.deepEqual(named, ['member_tested', 'only_in_a_comment', 'only_in_a_string', 'only_tested']);
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});

test('comments and string literals hold no words', () => {
  const found = words('a /* b */ c // d\n"e" R"x(f)x" \'g\' h 1\'000 u8"i" j').map((w) => w.word);
  assert.deepEqual(found, ['a', 'c', 'h', 'j']);
});
