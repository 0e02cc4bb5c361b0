import { test } from 'node:test';
import assert from 'node:assert/strict';
import { foldMessages } from '../src/lib/fold.ts';
import { pullIndicator, pullOffset } from '../src/lib/pull.ts';
import { linkAction } from '../src/lib/links.ts';
import { commandKey, mapKey } from '../src/lib/keys.ts';
import { isMacUserAgent } from '../src/lib/platform.ts';

const m = (id, unread = false) => ({ id, isUnread: unread });
const shape = (items) => items.map((i) => (i.kind === 'group' ? `group(${i.messages.length})` : `${i.message.id}${i.expanded ? '+' : '-'}`));

test('folding: the last and unread messages open, runs of three or more fold', () => {
  const seven = ['a', 'b', 'c', 'd', 'e', 'f', 'g'].map((id) => m(id));
  assert.deepEqual(shape(foldMessages([...seven, m('u', true), m('last')])), ['group(7)', 'u+', 'last+']);
  assert.deepEqual(shape(foldMessages([m('a'), m('b'), m('u', true), m('last')])), ['a-', 'b-', 'u+', 'last+']);
  assert.deepEqual(shape(foldMessages([m('a'), m('b'), m('c'), m('u', true), m('d'), m('e'), m('f'), m('last')])),
    ['group(3)', 'u+', 'group(3)', 'last+']);
  assert.deepEqual(shape(foldMessages([m('only')])), ['only+']);
  assert.deepEqual(shape(foldMessages([])), []);
});

test('pull-to-refresh geometry and texts', () => {
  assert.equal(pullOffset(0, false), 0);
  assert.equal(pullOffset(48, false), Math.round(56 * (1 - 0.5 ** 2)));
  assert.equal(pullOffset(96, false), 56);
  assert.equal(pullOffset(200, false), 56);
  assert.equal(pullOffset(0, true), 56);
  assert.equal(pullIndicator(63, false).text, '引き下げて更新');
  assert.equal(pullIndicator(64, false).text, '離して更新');
  assert.equal(pullIndicator(10, true).text, '同期しています…');
  assert.equal(pullIndicator(64, false).rotation, 180);
  assert.equal(pullIndicator(32, false).rotation, 90);
  const ind = pullIndicator(12, false);
  assert.equal(ind.shift, ind.offset / 2);
  assert.equal(ind.opacity, Math.min(1, ind.offset / 24));
});

test('link activation', () => {
  const cases = [
    ['#sec%202', { kind: 'anchor', id: 'sec 2' }],
    ['#bad%', { kind: 'none' }],
    ['https://example.com/a b', { kind: 'open', url: 'https://example.com/a%20b' }],
    ['HTTP://Example.com', { kind: 'open', url: 'http://example.com/' }],
    ['mailto:a@x.com', { kind: 'mailto', url: 'mailto:a@x.com' }],
    ['https://u:p@host.example/', { kind: 'refused' }],
    ['https://u@host.example/', { kind: 'refused' }],
    ['file:///etc/passwd', { kind: 'refused' }],
    ['tel:+81312345678', { kind: 'refused' }],
    ['javascript:alert(1)', { kind: 'refused' }],
    ['relative/path', { kind: 'refused' }],
  ];
  for (const [href, want] of cases) assert.deepEqual(linkAction(href), want, href);
});

test('key map', () => {
  const ctx = { chordPending: false, inEditable: false, composersOpen: 0, onActivatable: false };
  const name = (e, c = {}) => mapKey(e, { ...ctx, ...c }).command;
  const cases = [
    [{ key: 'j' }, {}, { name: 'next' }],
    [{ key: 'J', shiftKey: true }, {}, null],
    [{ key: 'I', shiftKey: true }, {}, { name: 'read' }],
    [{ key: 'U', shiftKey: true }, {}, { name: 'unread' }],
    [{ key: '#', shiftKey: true }, {}, { name: 'trash' }],
    [{ key: '?', shiftKey: true }, {}, { name: 'help' }],
    [{ key: 'n', ctrlKey: true }, {}, { name: 'compose' }],
    [{ key: 'N', metaKey: true, shiftKey: true }, {}, { name: 'compose' }],
    [{ key: 'f', ctrlKey: true }, { inEditable: true }, { name: 'search' }],
    [{ key: ',', ctrlKey: true }, {}, { name: 'settings' }],
    [{ key: 'Enter', ctrlKey: true }, {}, null],
    [{ key: 'Enter', ctrlKey: true }, { composersOpen: 1 }, { name: 'send' }],
    [{ key: 'Escape', shiftKey: true }, { inEditable: true }, { name: 'escape' }],
    [{ key: '2', ctrlKey: true }, {}, { name: 'sidebar', index: 1 }],
    [{ key: '0', ctrlKey: true }, {}, null],
    [{ key: 'j', isComposing: true }, {}, null],
    [{ key: 'Process', keyCode: 229 }, {}, null],
    [{ key: 'j', altKey: true }, {}, null],
    [{ key: 'n', ctrlKey: true, altKey: true }, {}, null],
    [{ key: 'j' }, { inEditable: true }, null],
    [{ key: 'Enter' }, { onActivatable: true }, null],
    [{ key: 'Enter' }, {}, { name: 'open' }],
    [{ key: 'i' }, { chordPending: true }, { name: 'goto', label: 'INBOX' }],
    [{ key: 'D', shiftKey: true }, { chordPending: true }, { name: 'goto', label: 'DRAFT' }],
    [{ key: 'x' }, { chordPending: true }, null],
    [{ key: 'j', ctrlKey: true }, {}, null],
  ];
  for (const [e, c, want] of cases) assert.deepEqual(name(e, c), want, JSON.stringify([e, c]));
  assert.equal(mapKey({ key: 'g' }, ctx).chord, 'start');
  assert.equal(mapKey({ key: 'g', ctrlKey: true }, ctx).chord, 'keep');
  assert.equal(mapKey({ key: 'x' }, { ...ctx, chordPending: true }).chord, 'drop');
  assert.equal(mapKey({ key: 'j' }, { ...ctx, inEditable: true, chordPending: true }).chord, 'drop');
  assert.equal(mapKey({ key: 'Shift', shiftKey: true }, { ...ctx, chordPending: true }).chord, 'keep');
  assert.equal(commandKey({ name: 'goto', label: 'SENT' }), 'goto:SENT');
  assert.notEqual(commandKey({ name: 'sidebar', index: 1 }), commandKey({ name: 'sidebar', index: 2 }));
});

test('user agents that name a Mac', () => {
  assert.equal(isMacUserAgent('Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15'), true);
  assert.equal(isMacUserAgent('Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)'), false);
});
