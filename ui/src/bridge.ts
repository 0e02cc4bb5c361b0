// The one way to the back end. In the app, commands go to the "ipc" script
// message handler and events arrive through window.__quillory_event; in the
// test harness, commands are POSTed to /ipc and events come from an
// EventSource on /events (named server-sent events, payload JSON as data).
// Nothing above this module knows which.

import {
  EVENT_CHECKS, EVENT_NAMES, OPEN_URL, START_DRAGGING, TOGGLE_MAXIMIZE,
  type Args, type CommandName, type EventName, type Events, type Result,
} from './commands.ts';
import { asErrorKind, asTextForm, CommandError, errorDetail, errorForm, errorKind } from './lib/errors.ts';

interface ScriptHandler { postMessage(message: string): Promise<unknown> }
interface Envelope { ok: boolean; value?: unknown; error?: unknown; kind?: unknown; form?: unknown }

declare global {
  interface Window {
    webkit?: { messageHandlers?: { ipc?: ScriptHandler } };
    __quillory_event?: (name: string, payloadJson: string) => void;
  }
}

function appHandler(): ScriptHandler | undefined {
  const h = typeof window === 'undefined' ? undefined : window.webkit?.messageHandlers?.ipc;
  return h && typeof h.postMessage === 'function' ? h : undefined;
}

const UNREADABLE = 'ipc: unreadable reply';

/** A reply that is no envelope. */
class UnreadableReply extends CommandError {
  constructor() { super(UNREADABLE, 'internal'); }
}

function readEnvelope(reply: unknown): unknown {
  let env: unknown = reply;
  if (typeof reply === 'string') {
    try { env = JSON.parse(reply); } catch { throw new UnreadableReply(); }
  }
  if (typeof env !== 'object' || env === null) throw new UnreadableReply();
  const e = env as Envelope;
  if (e.ok === true) return e.value ?? null;
  throw new CommandError(typeof e.error === 'string' ? e.error : errorDetail(e.error), asErrorKind(e.kind), asTextForm(e.form));
}

// The shell answers through the reply's message text (it keeps no script
// value of its own, see shell/script_reply.h): the promise rejects with an
// Error whose message is the envelope.
async function postToApp(handler: ScriptHandler, body: string): Promise<unknown> {
  let reply: unknown;
  try {
    reply = await handler.postMessage(body);
  } catch (e) {
    if (!(e instanceof Error)) throw e;
    reply = e.message;
  }
  return readEnvelope(reply);
}

// The app's bridge hands the commands over in the order they were sent;
// HTTP requests may overtake each other, so in the harness each carries
// this page load's name and its number, and the harness runs them in turn.
const SENT_HEADER = 'X-Quillory-Sent';
const pageLoad = Math.random().toString(36).slice(2);
let sent = 0;

async function send(cmd: string, args: object): Promise<unknown> {
  const body = JSON.stringify({ cmd, args });
  const handler = appHandler();
  try {
    if (handler) return await postToApp(handler, body);
    const headers = { 'Content-Type': 'application/json', [SENT_HEADER]: `${pageLoad} ${++sent}` };
    const res = await fetch('/ipc', { method: 'POST', headers, body });
    const text = await res.text();
    try {
      return readEnvelope(text);
    } catch (e) {
      if (!res.ok && e instanceof UnreadableReply) throw new CommandError(`ipc: HTTP ${res.status}`, 'internal');
      throw e;
    }
  } catch (e) {
    // What the bridge promises every caller: a rejection is a CommandError,
    // the error text as its message beside its kind.
    throw e instanceof CommandError ? e : new CommandError(errorDetail(e), errorKind(e), errorForm(e));
  }
}

/** Invokes a command; resolves with its result or rejects with a CommandError (its text and kind). */
export function invoke<K extends CommandName>(cmd: K, args: Args<K>): Promise<Result<K>> {
  return send(cmd, args) as Promise<Result<K>>;
}

/** Opens a URL with the default application (the shell checks its scheme again). */
export function openUrl(url: string): Promise<void> {
  return send(OPEN_URL, { url }).then(() => undefined);
}

export function startDragging(): Promise<void> {
  return send(START_DRAGGING, { label: 'main' }).then(() => undefined);
}

export function toggleMaximize(): Promise<void> {
  return send(TOGGLE_MAXIMIZE, { label: 'main' }).then(() => undefined);
}

// ---- events ----

type Handler = (payload: never) => void;
const handlers = new Map<EventName, Set<Handler>>();
let source: EventSource | null = null;

function isEventName(name: string): name is EventName {
  return (EVENT_NAMES as string[]).includes(name);
}

/** Delivers one event; unknown names, unreadable JSON and mistyped payloads are ignored. */
export function deliver(name: string, payloadJson: string): void {
  if (typeof name !== 'string' || !isEventName(name) || typeof payloadJson !== 'string') return;
  let payload: unknown;
  try { payload = JSON.parse(payloadJson); } catch { return; }
  if (!EVENT_CHECKS[name](payload)) return;
  for (const h of [...(handlers.get(name) ?? [])]) {
    try { (h as (p: unknown) => void)(payload); } catch (e) { console.error(e); }
  }
}

if (typeof window !== 'undefined') window.__quillory_event = deliver;

function ensureHarnessSource(): void {
  if (source || appHandler() || typeof EventSource === 'undefined') return;
  source = new EventSource('/events');
  for (const name of EVENT_NAMES) {
    source.addEventListener(name, (e) => deliver(name, (e as MessageEvent<string>).data));
  }
}

/** Subscribes to one event; returns the unsubscribe function. */
export function listen<K extends EventName>(name: K, handler: (payload: Events[K]) => void): () => void {
  ensureHarnessSource();
  let set = handlers.get(name);
  if (!set) handlers.set(name, (set = new Set()));
  const h = handler as Handler;
  set.add(h);
  return () => { handlers.get(name)?.delete(h); };
}
