// The page context: state, lanes, serial queues, runners and the bridge
// that the area modules act through.

import * as realBridge from '../bridge.ts';
import type { Args, CommandName, ComposePayload, EventName, Events, Result } from '../commands.ts';
import { editorText, sanitizeEditor } from '../dom/sanitize.ts';
import { errorDetail, errorText } from '../lib/errors.ts';
import { payloadOf, type ComposerDraft } from '../lib/drafts.ts';
import { Lanes } from '../lib/lanes.ts';
import { SerialQueue } from '../lib/serial.ts';
import { PendingSaves } from '../compose/saver.ts';
import { initialState, initialWork, type LaneName, type PageState, type PageWork } from './types.ts';
import { Store, type Patch } from './store.ts';

export interface Bridge {
  invoke<K extends CommandName>(cmd: K, args: Args<K>): Promise<Result<K>>;
  listen<K extends EventName>(name: K, handler: (payload: Events[K]) => void): () => void;
  openUrl(url: string): Promise<void>;
  startDragging(): Promise<void>;
  toggleMaximize(): Promise<void>;
}

/** The editor sanitiser: HTML kept for the editor, or the text of HTML. */
export interface Sanitizer { html(s: string): string; text(s: string): string }

const EDITOR_SANITIZER: Sanitizer = { html: sanitizeEditor, text: editorText };

export class Page {
  readonly store: Store<PageState>;
  readonly lanes = new Lanes<LaneName>();
  readonly activeQueue = new SerialQueue();
  readonly draftQueue = new SerialQueue();
  readonly saves: PendingSaves<ComposerDraft>;
  /** The areas' bookkeeping, never rendered. */
  readonly work: PageWork = initialWork();
  /** Drafts discarded or being discarded, by account and local id. */
  readonly discarded = new Set<string>();
  readonly discarding = new Set<string>();
  /** The search field while the thread list shows it. */
  readonly searchField: { current: HTMLInputElement | null } = { current: null };

  constructor(
    readonly bridge: Bridge = realBridge,
    width = typeof window === 'undefined' ? 1280 : window.innerWidth,
    /** Given where no DOM parses HTML (the unit tests). */
    readonly sanitize: Sanitizer = EDITOR_SANITIZER,
  ) {
    this.store = new Store(initialState(width));
    this.saves = new PendingSaves<ComposerDraft>({
      queue: this.draftQueue,
      save: (d) => this.invoke('draft_save', { account: d.account, payload: this.payload(d) }).then(() => undefined),
      skip: (d) => this.isDiscarded(d),
      onTimedFailure: (e) => this.setBanner('下書きを保存できませんでした。下書きを開いて再試行してください。' + errorDetail(e)),
      onSaved: (d) => this.set((s) => ({ compose: { savedAt: { ...s.compose.savedAt, [d.localId]: Date.now() } } })),
    });
  }

  /** The payload of draft_save and compose_send, its HTML through the sanitiser. */
  payload(d: ComposerDraft): ComposePayload { return payloadOf(d, (html) => this.sanitize.html(html)); }

  get s(): PageState { return this.store.state; }
  set(patch: Patch<PageState> | ((s: PageState) => Patch<PageState>)): void { this.store.set(patch); }

  invoke<K extends CommandName>(cmd: K, args: Args<K>): Promise<Result<K>> {
    return this.bridge.invoke(cmd, args);
  }

  setBanner(text: string): void { this.set({ status: { banner: text } }); }
  fail(e: unknown): void { this.setBanner(errorText(e)); }
  /** Appends to the banner after a line break when it holds text. */
  appendBanner(text: string): void {
    this.set((s) => ({ status: { banner: s.status.banner ? `${s.status.banner}\n${text}` : text } }));
  }

  /** An answer for `account` applies only while it is current and no switch elsewhere is pending. */
  accountCurrent(account: string | null): boolean {
    const s = this.s;
    return account !== null && s.accounts.current === account && (s.accounts.pending === null || s.accounts.pending === account);
  }

  isDiscarded(d: { account: string; localId: string }): boolean {
    const k = JSON.stringify([d.account, d.localId]);
    return this.discarded.has(k) || this.discarding.has(k);
  }

  get narrow(): boolean { return this.s.shell.width < 900; }

  setOffline(offline: boolean): void { this.set({ status: { offline } }); }
  /** Asks the back end for the network state; keeps the old one when that fails. */
  async refreshOffline(): Promise<void> {
    try { this.setOffline(await this.invoke('net_offline', {})); } catch { /* keep */ }
  }
}

export const listKey = (mode: 'mailbox' | 'search', account: string, value: string) => JSON.stringify([mode, account, value]);
