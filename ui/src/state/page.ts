// The page context: state, lanes, serial queues, runners and the bridge
// that the area modules act through. The state changes only through the
// named actions of its slices (`p.settings.open()`), each made here with a
// setter of its own slice alone.

import * as realBridge from '../bridge.ts';
import type { Args, CommandName, ComposePayload, EventName, Events, Result } from '../commands.ts';
import { editorText, sanitizeEditor } from '../dom/sanitize.ts';
import { errorKind, errorText, withDetail } from '../lib/errors.ts';
import { payloadOf, type ComposerDraft } from '../lib/drafts.ts';
import { Lanes } from '../lib/lanes.ts';
import { SerialQueue } from '../lib/serial.ts';
import { PendingSaves } from '../compose/saver.ts';
import { initialState, initialWork, type LaneName, type PageState, type PageWork } from './types.ts';
import { Store, type Frozen, type Patch, type SliceSet, type StoreView } from './store.ts';
import { accountsActions } from './accounts.ts';
import { composeActions, isDiscarded } from './compose.ts';
import { listActions } from './list.ts';
import { readerActions } from './reader.ts';
import { searchActions } from './search.ts';
import { selectionActions } from './selection.ts';
import { settingsActions } from './settings.ts';
import { shellActions } from './shell.ts';
import { statusActions } from './status.ts';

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
  private readonly writable: Store<PageState>;
  /** The state and its changes, for the root view and the watchers. */
  readonly store: StoreView<PageState>;
  readonly shell: ReturnType<typeof shellActions>;
  readonly accounts: ReturnType<typeof accountsActions>;
  readonly list: ReturnType<typeof listActions>;
  readonly search: ReturnType<typeof searchActions>;
  readonly selection: ReturnType<typeof selectionActions>;
  readonly reader: ReturnType<typeof readerActions>;
  readonly compose: ReturnType<typeof composeActions>;
  readonly settings: ReturnType<typeof settingsActions>;
  readonly status: ReturnType<typeof statusActions>;
  readonly lanes = new Lanes<LaneName>();
  readonly activeQueue = new SerialQueue();
  readonly draftQueue = new SerialQueue();
  readonly saves: PendingSaves<ComposerDraft>;
  /** The areas' bookkeeping, never rendered. */
  readonly work: PageWork = initialWork();
  /** Told of each save that went through; the shell settles a failed send's mark with it. */
  onDraftSaved: (d: ComposerDraft) => void = () => {};
  /** The search field while the thread list shows it. */
  readonly searchField: { current: HTMLInputElement | null } = { current: null };

  constructor(
    readonly bridge: Bridge = realBridge,
    width = typeof window === 'undefined' ? 1280 : window.innerWidth,
    /** Given where no DOM parses HTML (the unit tests). */
    readonly sanitize: Sanitizer = EDITOR_SANITIZER,
  ) {
    this.store = this.writable = new Store(initialState(width));
    const slice = <K extends keyof PageState>(k: K): SliceSet<PageState, K> =>
      (patch) => this.set((s) => ({ [k]: typeof patch === 'function' ? patch(s) : patch }) as Patch<PageState>);
    this.shell = shellActions(slice('shell'));
    this.accounts = accountsActions(slice('accounts'));
    this.list = listActions(slice('list'));
    this.search = searchActions(slice('search'));
    this.selection = selectionActions(slice('selection'));
    this.reader = readerActions(slice('reader'));
    this.compose = composeActions(slice('compose'));
    this.settings = settingsActions(slice('settings'));
    this.status = statusActions(slice('status'));
    this.saves = new PendingSaves<ComposerDraft>({
      queue: this.draftQueue,
      save: (d) => this.invoke('draft_save', { account: d.account, payload: this.payload(d) }).then(() => undefined),
      skip: (d) => isDiscarded(this.s, d),
      onTimedFailure: (e) => this.status.showBanner(withDetail('下書きを保存できませんでした。下書きを開いて再試行してください。', e), errorKind(e)),
      onSaved: (d) => {
        this.compose.saved(d.localId, Date.now());
        this.onDraftSaved(d);
      },
    });
  }

  /** The payload of draft_save and compose_send, its HTML through the sanitiser. */
  payload(d: ComposerDraft): ComposePayload { return payloadOf(d, (html) => this.sanitize.html(html)); }

  get s(): Frozen<PageState> { return this.writable.state; }
  /**
   * A change of any slices: the slices' actions go through it, and the unit
   * tests (plain JavaScript) arrange a state with it; the page's modules
   * cannot reach it.
   */
  private set(patch: Patch<PageState> | ((s: PageState) => Patch<PageState>)): void { this.writable.set(patch); }
  /** Actions of several slices as one change: one render, watchers told once. */
  batch(changes: () => void): void { this.writable.batch(changes); }

  invoke<K extends CommandName>(cmd: K, args: Args<K>): Promise<Result<K>> {
    return this.bridge.invoke(cmd, args);
  }

  /** The banner shows the failure. */
  fail(e: unknown): void { this.status.showBanner(errorText(e), errorKind(e)); }

  /** An answer for `account` applies only while it is current and no switch elsewhere is pending. */
  accountCurrent(account: string | null): boolean {
    const s = this.s;
    return account !== null && s.accounts.current === account && (s.accounts.pending === null || s.accounts.pending === account);
  }

  get narrow(): boolean { return this.s.shell.width < 900; }

  /** Asks the back end for the network state; keeps the old one when that fails. */
  async refreshOffline(): Promise<void> {
    try { this.status.network(await this.invoke('net_offline', {})); } catch { /* keep */ }
  }
}

export const listKey = (mode: 'mailbox' | 'search', account: string, value: string) => JSON.stringify([mode, account, value]);
