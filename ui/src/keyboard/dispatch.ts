// The one dispatcher of page commands (keys, "menu-command", buttons) and
// the window's key handler.

import { commandKey, mapKey, type KeyLike, type PageCommand } from '../lib/keys.ts';
import { sidebarEntries } from '../lib/labels.ts';
import type { Page } from '../state/page.ts';
import { runAction } from '../mailbox/actions.ts';
import { gotoLabel, menuSync } from '../mailbox/list.ts';
import { closeReader, openThread } from '../reader/thread.ts';
import { openComposer } from '../compose/open.ts';
import { closeComposer, sendActive } from '../compose/edit.ts';
import { toggleSettings } from '../settings/ops.ts';

export const REPEAT_MS = 80;
export const CHORD_MS = 800;

function shownRows(p: Page) {
  return p.s.list.unreadOnly ? p.s.list.threads.filter((t) => t.isUnread) : p.s.list.threads;
}

const readerShowsThread = (p: Page) => p.s.selection.thread !== null && (p.s.reader.detail !== null || p.s.reader.loading);

function step(p: Page, dir: 1 | -1): void {
  const rows = shownRows(p);
  if (rows.length === 0) return;
  const i = rows.findIndex((r) => r.id === p.s.selection.thread);
  const j = i < 0 ? (dir === 1 ? 0 : rows.length - 1) : Math.min(rows.length - 1, Math.max(0, i + dir));
  const id = rows[j]!.id;
  if (readerShowsThread(p) || p.narrow) void openThread(p, id);
  else p.selection.select(id);
}

function escape(p: Page): void {
  const s = p.s;
  if (s.shell.helpOpen) { p.shell.closeHelp(); return; }
  if (s.settings.open) { p.settings.close(); return; }
  if (s.compose.active && s.compose.composers.some((c) => c.localId === s.compose.active)) { closeComposer(p, s.compose.active); return; }
  if (s.reader.pickerOpen) { p.reader.closePicker(); return; }
  if (s.selection.checked.length > 0) { p.selection.clearChecked(); return; }
  if (s.selection.thread !== null) closeReader(p);
}

function focusSearch(p: Page): void {
  if (p.narrow && p.s.selection.thread !== null) closeReader(p);
  p.searchField.current?.focus();
}

/** Runs a page command; the same command again within 80 ms is dropped. */
export function runCommand(p: Page, c: PageCommand, now: number = Date.now()): void {
  const key = commandKey(c);
  const last = p.work.keys.lastCommand;
  if (last && last.key === key && now - last.at < REPEAT_MS) return;
  p.work.keys.lastCommand = { key, at: now };
  switch (c.name) {
    case 'next': step(p, 1); break;
    case 'prev': step(p, -1); break;
    case 'open': if (p.s.selection.thread !== null) void openThread(p, p.s.selection.thread); break;
    case 'back': closeReader(p); break;
    case 'archive': case 'trash': case 'read': case 'unread': case 'star':
      void runAction(p, c.name, { from: 'keys' });
      break;
    case 'label': if (readerShowsThread(p) && p.s.reader.detail) p.reader.openPicker(); break;
    case 'reply': case 'replyAll': case 'forward': case 'compose':
      void openComposer(p, c.name);
      break;
    case 'search': focusSearch(p); break;
    case 'goto': void gotoLabel(p, c.label); break;
    case 'send': sendActive(p); break;
    case 'escape': escape(p); break;
    case 'help': p.shell.toggleHelp(); break;
    case 'settings': toggleSettings(p); break;
    case 'sync': void menuSync(p); break;
    case 'sidebar': {
      const entry = sidebarEntries(p.s.list.labels)[c.index];
      if (entry) void gotoLabel(p, entry.id);
      break;
    }
  }
}

const MENU_IDS = new Set(['compose', 'search', 'send', 'archive', 'trash', 'reply', 'replyAll', 'forward', 'help', 'settings', 'sync']);

export function runMenuCommand(p: Page, id: string, now: number = Date.now()): void {
  if (MENU_IDS.has(id)) runCommand(p, { name: id } as PageCommand, now);
}

function isEditable(el: Element | null): boolean {
  if (!el) return false;
  const tag = el.tagName;
  // A select takes letters to pick an option, like a text field.
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || (el as HTMLElement).isContentEditable === true;
}

function isActivatable(el: Element | null): boolean {
  if (!el) return false;
  return el.tagName === 'BUTTON' || el.tagName === 'SUMMARY' || (el.tagName === 'A' && el.hasAttribute('href'));
}

/** Where a key press happened, as the key map needs it. */
export interface KeyTarget { editable: boolean; activatable: boolean }

/** One key press: the "g" chord's timing, the mapped command and its default action. */
export function pressKey(p: Page, e: KeyLike & { preventDefault(): void }, at: KeyTarget, now: number = Date.now()): void {
  if (p.s.compose.discard) return;
  const out = mapKey(e, {
    chordPending: now < p.work.keys.chordUntil,
    inEditable: at.editable,
    composersOpen: p.s.compose.composers.length,
    onActivatable: at.activatable,
  });
  if (out.chord === 'start') p.work.keys.chordUntil = now + CHORD_MS;
  else if (out.chord === 'drop') p.work.keys.chordUntil = 0;
  if (out.command) {
    e.preventDefault();
    runCommand(p, out.command, now);
  }
}

/** Installs the window's key handler; returns its removal. */
export function installKeys(p: Page): () => void {
  const onKey = (e: KeyboardEvent) => {
    const target = e.target instanceof Element ? e.target : null;
    if (target?.closest('dialog[open]')) return;
    pressKey(p, e, {
      editable: isEditable(target) || isEditable(document.activeElement),
      activatable: isActivatable(target),
    });
  };
  window.addEventListener('keydown', onKey);
  return () => window.removeEventListener('keydown', onKey);
}
