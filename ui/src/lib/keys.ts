// The key map: which page command a key press means.

export type PageCommand =
  | { name: 'next' | 'prev' | 'open' | 'back' | 'archive' | 'trash' | 'read' | 'unread' | 'star' | 'label'
      | 'reply' | 'replyAll' | 'forward' | 'compose' | 'search' | 'send' | 'escape' | 'help' | 'settings' | 'sync' }
  | { name: 'goto'; label: string }
  | { name: 'sidebar'; index: number };

export interface KeyLike {
  key: string;
  keyCode?: number;
  isComposing?: boolean;
  altKey?: boolean;
  ctrlKey?: boolean;
  metaKey?: boolean;
  shiftKey?: boolean;
}

export interface KeyContext {
  chordPending: boolean;
  inEditable: boolean;
  composersOpen: number;
  /** The target is a button, a link with an address or a summary element. */
  onActivatable: boolean;
}

export interface KeyOutcome { command: PageCommand | null; chord: 'start' | 'drop' | 'keep' }

const NONE: KeyOutcome = { command: null, chord: 'keep' };
const MODIFIERS = new Set(['Shift', 'Control', 'Meta', 'Alt', 'AltGraph', 'CapsLock']);
const GOTO: Record<string, string> = { i: 'INBOX', s: 'STARRED', t: 'SENT', d: 'DRAFT' };
const SINGLE: Record<string, PageCommand['name']> = {
  j: 'next', k: 'prev', Enter: 'open', o: 'open', u: 'back', e: 'archive', '#': 'trash', s: 'star', l: 'label',
  r: 'reply', a: 'replyAll', f: 'forward', c: 'compose', '/': 'search', '?': 'help',
};

const cmd = (name: Exclude<PageCommand['name'], 'goto' | 'sidebar'>): KeyOutcome => ({ command: { name }, chord: 'drop' });

export function mapKey(e: KeyLike, ctx: KeyContext): KeyOutcome {
  const mod = !!(e.metaKey || e.ctrlKey);
  if (e.key === 'Enter' && !mod && !e.altKey && ctx.onActivatable) return NONE;
  if (e.isComposing || e.keyCode === 229 || e.altKey) return NONE;
  if (MODIFIERS.has(e.key)) return NONE;
  const lower = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  if (mod && lower === 'n') return cmd('compose');
  if (mod && lower === 'f') return cmd('search');
  if (mod && e.key === ',') return cmd('settings');
  if (mod && e.key === 'Enter' && ctx.composersOpen > 0) return cmd('send');
  if (e.key === 'Escape') return cmd('escape');
  if (mod && /^[1-9]$/.test(e.key)) return { command: { name: 'sidebar', index: Number(e.key) - 1 }, chord: 'drop' };
  if (ctx.inEditable) return { command: null, chord: 'drop' };
  if (ctx.chordPending) {
    const label = GOTO[lower];
    return { command: label ? { name: 'goto', label } : null, chord: 'drop' };
  }
  if (e.key === 'g' && !mod && !e.shiftKey) return { command: null, chord: 'start' };
  if (mod) return NONE;
  if (e.shiftKey && e.key === 'I') return cmd('read');
  if (e.shiftKey && e.key === 'U') return cmd('unread');
  const single = SINGLE[e.key];
  return single ? cmd(single as Exclude<PageCommand['name'], 'goto' | 'sidebar'>) : NONE;
}

/** Two commands are the same for the 80 ms repeat rule (a goto with its label, a sidebar entry with its index). */
export function commandKey(c: PageCommand): string {
  if (c.name === 'goto') return `goto:${c.label}`;
  if (c.name === 'sidebar') return `sidebar:${c.index}`;
  return c.name;
}
