// The check finds Japanese the core would say, wherever it stands in the
// code, and nothing in comments.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { check, japaneseLines } from './check.mjs';

// [what, source, the lines found]
const probes = [
  ['a sentence in a string', 'inline constexpr std::string_view kX = "保存できません";', [1]],
  ['a sentence over two lines', 'const char* x =\n  "一行目"\n  "二行目";', [2, 3]],
  ['full-width punctuation alone', 'const char* x = "（）";', [1]],
  ['a raw string', 'const char* sql = R"(UPDATE t SET e = \'中断\')";', [1]],
  ['a character literal', "const char32_t c = U'自';", [1]],
  ['a line comment', '// 保存できません\nint x;', []],
  ['a comment after code', 'int x;  // 新着', []],
  ['a block comment', '/* 件名なし\n   自分 */ int x;', []],
  ['ASCII only', 'const char* x = "oauth: ";', []],
];

for (const [what, source, lines] of probes) {
  test(what, () => assert.deepEqual(japaneseLines(source), lines));
}

test('every C++ file under src/core is read, and nothing else', () => {
  const root = mkdtempSync(join(tmpdir(), 'core-sentences-'));
  const files = {
    'src/core/a/x.h': 'int a;\n"一"\n',
    'src/core/b/deeper/y.cpp': '"二"\n',
    'src/core/b/z.cpp': '// 三\nint z;\n',
    'src/core/b/w.txt': '"四"\n',
    'src/commands/sentences.h': '"五"\n',
  };
  try {
    for (const [path, text] of Object.entries(files)) {
      mkdirSync(dirname(join(root, path)), { recursive: true });
      writeFileSync(join(root, path), text);
    }
    assert.deepEqual(check(root), [{ file: 'src/core/a/x.h', line: 2 }, { file: 'src/core/b/deeper/y.cpp', line: 1 }]);
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});
