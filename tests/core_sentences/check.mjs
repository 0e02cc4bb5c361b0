// No line of src/core holds Japanese outside comments: the core names the
// user's sentences (core/sentences.h) and the command edge words them
// (src/commands/sentences.h), so the words live in one place.
//
//   node tests/core_sentences/check.mjs [ROOT]   scans ROOT (default: the repository)
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { stripCLike } from '../time_limits/check.mjs';

// Kana, the CJK ideographs and the full-width punctuation and forms.
const JAPANESE = /[\u3000-\u30ff\u4e00-\u9fff\uff00-\uffef]/;

/** The numbers (from 1) of the lines of a C++ text with Japanese outside comments. */
export function japaneseLines(text) {
  return stripCLike(text, false).split('\n').flatMap((l, i) => (JAPANESE.test(l) ? [i + 1] : []));
}

function* sources(root, rel) {
  const full = join(root, rel);
  if (statSync(full).isDirectory()) {
    for (const e of readdirSync(full).sort()) yield* sources(root, `${rel}/${e}`);
  } else if (/\.(h|cpp)$/.test(rel)) {
    yield rel;
  }
}

/** Every line of src/core under `root` with Japanese: { file, line }. */
export function check(root) {
  const found = [];
  for (const file of sources(root, 'src/core')) {
    for (const line of japaneseLines(readFileSync(join(root, file), 'utf8'))) found.push({ file, line });
  }
  return found;
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const here = dirname(fileURLToPath(import.meta.url));
  const found = check(resolve(process.argv[2] ?? join(here, '..', '..')));
  for (const { file, line } of found)
    console.log(`${file}:${line}: Japanese in the core: name the sentence in core/sentences.h and word it in `
      + 'src/commands/sentences.h');
  console.log(`${found.length} lines with Japanese under src/core`);
  process.exit(found.length ? 1 : 0);
}
