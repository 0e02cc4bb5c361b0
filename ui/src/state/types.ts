// The page state: one object held by the root, changed by named actions
// (each slice's in the state/ file of its name).

import type { Account, LabelRow, Participant, ThreadCursor, ThreadDetail, ThreadSummary } from '../commands.ts';
import type { ComposerDraft } from '../lib/drafts.ts';
import type { ErrorKind, TextForm } from '../lib/errors.ts';
import type { LaneToken } from '../lib/lanes.ts';
import { Freshness } from '../lib/merge.ts';
import { CoalescingRunner } from '../lib/runner.ts';

/** The request lanes of the page context (lib/lanes.ts). */
export type LaneName = 'account' | 'list' | 'bootstrap' | 'detail' | 'contacts' | 'notification' | 'storage';

export type Theme = 'auto' | 'light' | 'dark';
export type RecipientField = 'to' | 'cc' | 'bcc';

export interface Settings {
  swapSwipe: boolean;
  notify: boolean;
  imagesAuto: boolean;
  theme: Theme;
  interval: string;
  autostart: boolean;
}

export interface UndoBar {
  kind: 'undo'; seq: number; account: string; opId: number; text: string; sendDraft: ComposerDraft | null;
  /** The threads the action changed (an undo changes them back); null for a send. */
  threads: readonly string[] | null;
  /** What the action moved the unread counts by (an undo gives it back). */
  counts: CountChange | null;
}
/** What a local change moved the unread counts of one account by, per label ("INBOX" is the account's total). */
export interface CountChange { account: string; byLabel: Readonly<Record<string, number>> }

export interface FailureBar {
  kind: 'failure'; seq: number; account: string; opId: number; error: string; errorKind: ErrorKind; errorForm: TextForm;
}
export type StatusBar = UndoBar | FailureBar;

/** A send this page queued that has not been seen to leave (mailbox/queued.ts). */
export interface QueuedSend {
  account: string;
  opId: number;
  /** With angle brackets, as a stored message's Message-ID header holds it. */
  messageId: string;
  /** The thread a reply was sent into; null for a new message or a forward. */
  threadId: string | null;
  subject: string;
  to: readonly Participant[];
  queuedAt: number;
  /** The failure "op-failed" reported, until a retry. */
  error: string | null;
}

export interface Storage {
  size: number | null;
  measuring: boolean;
  vacuuming: boolean;
  error: string;
  message: string;
  alert: string;
}

/** The window and the shell's own dialog. */
export interface ShellSlice {
  width: number;
  helpOpen: boolean;
}

/** The signed-in accounts and the switch between them (accounts/). */
export interface AccountsSlice {
  /** The account the page shows. */
  current: string | null;
  list: Account[];
  /** The account a switch is moving to. */
  pending: string | null;
  authBusy: boolean;
  signInError: string;
}

/** The label list and the thread rows (mailbox/). */
export interface ListSlice {
  labels: LabelRow[];
  label: string;
  threads: readonly ThreadSummary[];
  cursor: ThreadCursor | null;
  exhausted: boolean;
  phase: 'idle' | 'loading' | 'paging';
  unreadOnly: boolean;
  queued: QueuedSend[];
  /** Counts the lists opened (a label, each search's answer): a new list is shown from its top. */
  opened: number;
}

export interface SearchSlice {
  query: string;
  /** A search runs or is shown: the label's loads and paging give way to it. */
  active: boolean;
  /**
   * The list shows the search's answer (or its failure) rather than the
   * label's rows: the tabs, drafts and sends above the rows give way only
   * then, so a key's first frame repaints no more than the field.
   */
  listed: boolean;
  mode: 'local' | 'remote';
}

/** The thread the reader shows and the rows checked in the list. */
export interface SelectionSlice {
  thread: string | null;
  checked: string[];
}

/** The open thread (reader/). */
export interface ReaderSlice {
  detail: ThreadDetail | null;
  detailFor: { account: string; threadId: string } | null;
  loading: boolean;
  allowedImages: string[];
  expanded: Record<string, boolean>;
  openGroups: Record<string, boolean>;
  pickerOpen: boolean;
  moreOpen: boolean;
}

/** What the page knows of one composer beside its draft. */
export interface ComposerState {
  /** Its send is under way. */
  sending: boolean;
  /** An input method is composing text in it. */
  composing: boolean;
  /** Attachments are being picked for it. */
  picking: boolean;
  /** Why the last pick failed; empty when none did. */
  error: string;
  /** When it was last saved, until its next change. */
  savedAt: number | null;
}

export const IDLE_COMPOSER: ComposerState = { sending: false, composing: false, picking: false, error: '', savedAt: null };

/** The composers and the drafts (compose/). */
export interface ComposeSlice {
  composers: ComposerDraft[];
  active: string | null;
  /** By composer (local id); a composer without an entry is idle. */
  states: Record<string, ComposerState>;
  localDrafts: ComposerDraft[];
  /** Local ids of the listed drafts whose send failed for good (marked as not sent until settled). */
  notSent: string[];
  discard: { draft: ComposerDraft; busy: boolean; error: string } | null;
  /** Drafts discarded, and being discarded, by account and local id (lib/drafts.ts draftKey): never saved again. */
  discarded: ReadonlySet<string>;
  discarding: ReadonlySet<string>;
  suggestions: { localId: string; field: RecipientField; items: readonly Participant[] } | null;
  /** A forward's attachments or a remote draft are being fetched. */
  preparing: boolean;
}

/** The settings dialog and the values it edits (settings/). */
export interface SettingsSlice {
  values: Settings;
  busy: boolean;
  imagesBusy: boolean;
  error: string;
  open: boolean;
  storage: Storage;
}

/** The network, the banner and the status bar (shell/). */
export interface StatusSlice {
  offline: boolean;
  banner: string;
  /** The kinds of the failures the banner shows, in its order (none for a notice). */
  bannerKinds: readonly ErrorKind[];
  bar: StatusBar | null;
}

export interface PageState {
  shell: ShellSlice;
  accounts: AccountsSlice;
  list: ListSlice;
  search: SearchSlice;
  selection: SelectionSlice;
  reader: ReaderSlice;
  compose: ComposeSlice;
  settings: SettingsSlice;
  status: StatusSlice;
}

export const DEFAULT_SETTINGS: Settings = {
  swapSwipe: false, notify: true, imagesAuto: true, theme: 'auto', interval: '60', autostart: false,
};

/** The reader without a thread: its folds, menus and image choices forgotten. */
export function emptyReader(loading = false): ReaderSlice {
  return { detail: null, detailFor: null, loading, allowedImages: [], expanded: {}, openGroups: {}, pickerOpen: false, moreOpen: false };
}

export function initialState(width: number): PageState {
  return {
    shell: { width, helpOpen: false },
    accounts: { current: null, list: [], pending: null, authBusy: false, signInError: '' },
    list: { labels: [], label: 'INBOX', threads: [], cursor: null, exhausted: false, phase: 'idle', unreadOnly: false, queued: [], opened: 0 },
    search: { query: '', active: false, listed: false, mode: 'local' },
    selection: { thread: null, checked: [] },
    reader: emptyReader(),
    compose: {
      composers: [], active: null, states: {}, localDrafts: [], notSent: [],
      discard: null, discarded: new Set(), discarding: new Set(), suggestions: null, preparing: false,
    },
    settings: {
      values: { ...DEFAULT_SETTINGS }, busy: false, imagesBusy: false, error: '', open: false,
      storage: { size: null, measuring: false, vacuuming: false, error: '', message: '', alert: '' },
    },
    status: { offline: false, banner: '', bannerKinds: [], bar: null },
  };
}

/**
 * What the page keeps beside what it shows, a slice per area. Never
 * rendered: its areas change it in place, without a render.
 */
export interface PageWork {
  /** The synchronisation run (mailbox/sync.ts). */
  sync: {
    runs: CoalescingRunner;
    /** The network came back: the next run wakes the workers first. */
    wake: boolean;
    /** A run was asked for during an account switch. */
    owed: boolean;
  };
  /** The status bar's sequence and the undo bar's timer (shell/status.ts). */
  bar: { seq: number; timer: ReturnType<typeof setTimeout> | null };
  /** The "g" chord's end and the last command, for the repeat rule (keyboard/dispatch.ts). */
  keys: { chordUntil: number; lastCommand: { key: string; at: number } | null };
  /** mailbox/list.ts and mailbox/refresh.ts. */
  list: {
    /**
     * The rows from the top the next reload must hold (the first paging
     * added some), kept until a reload runs.
     */
    owedRows: number;
    /**
     * The reload running now: paging waits for it, since a paging started
     * meanwhile would make its answer stale and the change it shows would be lost.
     */
    reloading: LaneToken<LaneName> | null;
    /**
     * Counts the reads of the unread counts asked for (mailbox/counts.ts):
     * an answer overtaken by a newer read is not applied.
     */
    countsSeq: number;
    /**
     * By account, the last read asked for before the page moved its counts
     * by a local change: the counts of that read and older ones are not shown.
     */
    countsFloor: Map<string, number>;
    /** One reload at a time; what is asked for meanwhile waits in `pending`. */
    reloads: CoalescingRunner;
    /** What the next reload brings up to date. */
    pending: PendingReload;
    /** Which loaded rows may differ from the store. */
    fresh: Freshness;
    /** The first and last rows rendered, by id. */
    rendered: { first: string; last: string } | null;
  };
  /** mailbox/queued.ts: thread id (with its account) → the last-message time it was looked into at. */
  sent: { looked: Map<string, number> };
}

/** What a reload is asked to bring up to date (mailbox/refresh.ts). */
export interface PendingReload {
  /** Threads a change named. */
  threads: Set<string>;
  /** A change nobody named: the rows rendered are read, the others marked stale. */
  all: boolean;
  /** Stale rows are rendered. */
  inView: boolean;
  /** The labels are read again (every reload but the one of rows in view). */
  labels: boolean;
}

export const noReload = (): PendingReload => ({ threads: new Set(), all: false, inView: false, labels: false });

export function initialWork(): PageWork {
  return {
    sync: { runs: new CoalescingRunner(), wake: false, owed: false },
    bar: { seq: 0, timer: null },
    keys: { chordUntil: 0, lastCommand: null },
    list: {
      owedRows: 0, reloading: null, countsSeq: 0, countsFloor: new Map(),
      reloads: new CoalescingRunner(), pending: noReload(), fresh: new Freshness(), rendered: null,
    },
    sent: { looked: new Map() },
  };
}
