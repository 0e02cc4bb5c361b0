// The command-table check catches each kind of disagreement, and reads the
// page's argument keys through aliases and intersections.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { backEndCommands, check, compare, compareCounts, pageCommands } from './check.mjs';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');

function pageOf(text) {
  const dir = mkdtempSync(join(tmpdir(), 'commands-check-'));
  try {
    const file = join(dir, 'commands.ts');
    writeFileSync(file, text);
    return pageCommands(file);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

test('the repository agrees', () => {
  assert.deepEqual(check(repo).problems, []);
});

test('keys are read through aliases, intersections and optional members', () => {
  const page = pageOf(`
    type Empty = Record<string, never>;
    type Acc = { account: string };
    interface Commands {
      ping: [Empty, string];
      threads_list: [Acc & { labelId: string; cursor?: number | null }, null];
    }`);
  assert.deepEqual([...page.entries()], [['ping', []], ['threads_list', ['account', 'labelId', 'cursor']]]);
});

test('the table is read across lines and past comments', () => {
  const table = backEndCommands(`
    // def<&gone>("gone", Main),
    def<&ping>("ping", Main),
    def<&compose::forward>("compose_forward_attachments", Task,
                           {"account", "localId", "messageId"}),`);
  assert.deepEqual([...table.entries()],
    [['ping', []], ['compose_forward_attachments', ['account', 'localId', 'messageId']]]);
});

test('each disagreement is named', () => {
  const table = new Map([['ping', []], ['labels_list', ['account']], ['op_undo', ['opId']]]);
  const cases = [
    { name: 'a command the page lacks', page: [['ping', []], ['labels_list', ['account']]],
      expect: ['op_undo: in table.cpp, not in commands.ts'] },
    { name: 'a command the table lacks', page: [...table, ['sync_now', ['account']]],
      expect: ['sync_now: in commands.ts, not in table.cpp'] },
    { name: 'a key spelt otherwise', page: [['ping', []], ['labels_list', ['acount']], ['op_undo', ['opId']]],
      expect: ['labels_list: argument keys account not in commands.ts',
        'labels_list: argument keys acount not in table.cpp'] },
    { name: 'a key only the page sends', page: [['ping', ['x']], ['labels_list', ['account']], ['op_undo', ['opId']]],
      expect: ['ping: argument keys x not in table.cpp'] },
  ];
  for (const c of cases) assert.deepEqual(compare(table, new Map(c.page)), c.expect, c.name);
});

test('a changed key in the real page is caught', () => {
  const text = readFileSync(join(repo, 'ui', 'src', 'commands.ts'), 'utf8');
  const changed = text.replace('op_undo: [{ opId: number }', 'op_undo: [{ op: number }');
  assert.notEqual(changed, text);
  const table = backEndCommands(readFileSync(join(repo, 'src', 'commands', 'table.cpp'), 'utf8'));
  assert.deepEqual(compare(table, pageOf(changed)),
    ['op_undo: argument keys opId not in commands.ts', 'op_undo: argument keys op not in table.cpp']);
});

test('a stated number of commands that is not the real one is named', () => {
  const text = readFileSync(join(repo, 'ui', 'src', 'commands.ts'), 'utf8');
  const count = backEndCommands(readFileSync(join(repo, 'src', 'commands', 'table.cpp'), 'utf8')).size;
  assert.deepEqual(compareCounts('commands.ts', text, count), []);
  const cases = [
    { text: '// The 47 commands: name, where each runs', expect: [`x: says 47 commands, there are ${count}`] },
    { text: '/** Framework commands the page calls besides the 45 */', expect: [`x: says 45 commands, there are ${count}`] },
    { text: `// The back end's ${count} commands and 7 events`, expect: [] },
  ];
  for (const c of cases) assert.deepEqual(compareCounts('x', c.text, count), c.expect, c.text);
});
