// A scripted bridge and a bare window for driving the page's logic in Node.
import { EVENT_CHECKS } from '../src/commands.ts';
import { CommandError, errorDetail, errorForm, errorKind } from '../src/lib/errors.ts';

export function installWindow(width = 1280) {
  const w = new EventTarget();
  w.innerWidth = width;
  globalThis.window = w;
  return w;
}

export const settle = async (n = 30) => { for (let i = 0; i < n; i++) await new Promise((r) => setImmediate(r)); };

// An enqueue answer's undoUntil: the back end gives five seconds, a test's
// window stays open however slowly a loaded machine runs it (startPage's
// stop clears the bar's timer).
export const undoOpen = () => Date.now() + 10 * 60_000;

/** A failed command as the back end answers it: its text, its kind and its text's form. */
export const failure = (text, kind, form) => new CommandError(text, kind, form);

/**
 * answers: name → value | (args) => value | Promise; a thrown or rejected
 * value is the error text, or a failure(text, kind). Rejects as the bridge
 * does: with a CommandError (a bare text is of kind "unexpected").
 */
export function fakeBridge(answers) {
  const calls = [];
  const handlers = new Map();
  return {
    calls,
    answers,
    names: () => calls.map(([c]) => c),
    count: (name) => calls.filter(([c]) => c === name).length,
    invoke: async (cmd, args) => {
      calls.push([cmd, structuredClone(args)]);
      const a = answers[cmd];
      if (a === undefined) throw new CommandError(`no answer for ${cmd}`, 'unexpected');
      let v;
      try {
        v = typeof a === 'function' ? await a(args) : a;
      } catch (e) {
        throw e instanceof CommandError ? e : new CommandError(errorDetail(e), errorKind(e), errorForm(e));
      }
      return v === undefined ? null : structuredClone(v);
    },
    listen: (name, h) => {
      if (!handlers.has(name)) handlers.set(name, new Set());
      handlers.get(name).add(h);
      return () => handlers.get(name).delete(h);
    },
    emit: (name, payload) => {
      if (!EVENT_CHECKS[name](payload)) return;
      for (const h of handlers.get(name) ?? []) h(payload);
    },
    openUrl: async () => {},
    startDragging: async () => {},
    toggleMaximize: async () => {},
  };
}

export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((a, b) => { resolve = a; reject = b; });
  return { promise, resolve, reject };
}

const NOW = Date.now();
export const thread = (id, extra = {}) => ({
  id, snippet: `snippet ${id}`, subject: `subject ${id}`, lastMessageAt: NOW, messageCount: 1, isUnread: false,
  isStarred: false, hasAttachment: false, participants: [{ name: 'A', email: 'a@x.com' }], labels: ['INBOX'], ...extra,
});

export const message = (id, threadId, extra = {}) => ({
  id, threadId, from: { name: 'A', email: 'a@x.com' }, to: [{ name: '', email: 'me@x.com' }], cc: [], bcc: [], replyTo: [],
  inReplyToHeader: null, subject: 'Hello', snippet: 's', internalDate: NOW, bodyText: 'body', html: '', messageIdHeader: `<${id}@x>`,
  referencesHeader: null, fetchedFull: true, blockedImages: 0, rejectedImages: 0, resourceLimitHit: false, isUnread: false,
  isStarred: false, isDraft: false, attachments: [], ...extra,
});

/** Answers of a signed-in mailbox with one account and a few threads. */
export function mailbox(extra = {}) {
  return {
    settings_get: null,
    autostart_get: false,
    net_offline: false,
    network_wake: 0,
    auth_list_accounts: [{ email: 'me@x.com', display_name: null, is_active: true, unread: 0 }],
    auth_set_active: null,
    draft_list: [],
    labels_list: [{ id: 'INBOX', name: 'INBOX', type: 'system', messagesUnread: 0 }],
    threads_list: { items: [thread('t1'), thread('t2'), thread('t3')], nextCursor: null },
    op_failure_get: null,
    threads_fetch_more: { added: 0 },
    sync_now: { added: 0 },
    ...extra,
  };
}
