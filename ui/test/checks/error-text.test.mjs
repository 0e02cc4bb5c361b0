// The failure-text check: each way of deciding on a failure's text is found
// (the forms the page once used among them), and deciding on the kind, the
// form or anything that is no failure's text is not.
// Run with `node --test` (CTest: ui_error_text_check_catches_each_form).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { check, findings } from '../../scripts/check-error-text.mjs';

const src = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'src');

test('the page decides on no failure\'s text', () => {
  assert.deepEqual(check(src).found, []);
});

test('each way of deciding on a failure\'s text is found', () => {
  const cases = [
    ['a script pattern over the detail', 'const detail = errorDetail(e);\nif (JAPANESE.test(detail)) return detail;'],
    ['a hint cut out by search', "return errorText(e, kind).replaceAll(LIST_RETRY_HINT, '');"],
    ['a known text compared', "if (!res.ok && errorDetail(e) === UNREADABLE) throw x;"],
    ['a banner searched for a word', "const offer = s.status.banner.includes('invalid_grant');"],
    ['a prefix of a message', "if (e.message.startsWith('auth: ')) signIn();"],
    ['a prefix of the shown text', "const t = errorText(e);\nif (t.startsWith('Google')) signIn();"],
    ['through a rewrite and a second name', "const m = e.message;\nconst low = m.toLowerCase();\nif (low.indexOf('keychain') >= 0) unlock();"],
    ['a regex exec', "const hit = /^http 5\\d\\d/.exec(f.error);"],
    ['a literal compared the other way round', "if ('unauthorized' === String(e)) x();"],
    ['a warning matched', "if (r.warning?.match(/quota/)) later();"],
    ['a switch', "switch (bar.error) { case 'x': break; }"],
    ['a template holding a text', "if (`${e.message}`.endsWith('。')) x();"],
    ['a call over lines', "if (e.message\n  .includes(\n    'x')) y();"],
  ];
  for (const [name, code] of cases) assert.equal(findings(code, 'x.ts').length, 1, name);
});

test('deciding on the kind, the form or other texts is not a finding', () => {
  const cases = [
    ['the kind', "if (errorKind(e) === 'sign_in_again') offer();"],
    ['the form', "return form === 'sentence_with_list_hint' ? text.slice(0, text.length - HINT.length) : text;"],
    ['the same failure shown', 'if (bar.error === f.error && bar.opId === f.opId) return;'],
    ['an empty text', "return detail.trim() === '' ? sentence : detail;"],
    ['a text there or not', 'if (r.warning) p.status.showBanner(r.warning, kind);\nif (dlg.error !== null) show();'],
    ['a log call', 'catch (e) { console.error(e); }'],
    ['labels and names', "if (labels.includes('TRASH') || id.startsWith('CATEGORY_')) x();"],
    ['a subject pattern', "return /^re:/i.test(s) ? s : `Re: ${s}`;"],
    ['in a TSX file', "const v = <p>{s.settings.error && <span>{s.settings.error}</span>}</p>;"],
  ];
  for (const [name, code] of cases) assert.deepEqual(findings(code, name === 'in a TSX file' ? 'x.tsx' : 'x.ts'), [], name);
});
