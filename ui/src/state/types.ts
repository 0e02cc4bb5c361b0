// The page state: one object held by the root, changed by named actions.

import type { Account, LabelRow, Participant, ThreadCursor, ThreadDetail, ThreadSummary } from '../commands.ts';
import type { ComposerDraft } from '../lib/drafts.ts';
import type { LaneToken } from '../lib/lanes.ts';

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

export interface UndoBar { kind: 'undo'; seq: number; account: string; opId: number; text: string; sendDraft: ComposerDraft | null }
export interface FailureBar { kind: 'failure'; seq: number; account: string; opId: number; error: string }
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
  to: Participant[];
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

export interface PageState {
  width: number;
  account: string | null;
  accounts: Account[];
  pendingAccount: string | null;
  labels: LabelRow[];
  label: string;
  threads: ThreadSummary[];
  cursor: ThreadCursor | null;
  exhausted: boolean;
  listState: 'idle' | 'loading' | 'paging';
  selectedThread: string | null;
  detail: ThreadDetail | null;
  detailFor: { account: string; threadId: string } | null;
  detailLoading: boolean;
  allowedImages: string[];
  expanded: Record<string, boolean>;
  openGroups: Record<string, boolean>;
  pickerOpen: boolean;
  moreOpen: boolean;
  preparing: boolean;
  checked: string[];
  query: string;
  searching: boolean;
  searchMode: 'local' | 'remote';
  unreadOnly: boolean;
  offline: boolean;
  banner: string;
  bar: StatusBar | null;
  composers: ComposerDraft[];
  active: string | null;
  sending: string[];
  composing: string[];
  picking: string[];
  composerErrors: Record<string, string>;
  savedAt: Record<string, number>;
  localDrafts: ComposerDraft[];
  queued: QueuedSend[];
  discard: { draft: ComposerDraft; busy: boolean; error: string } | null;
  suggestions: { localId: string; field: RecipientField; items: Participant[] } | null;
  settings: Settings;
  settingsBusy: boolean;
  imagesBusy: boolean;
  settingsError: string;
  settingsOpen: boolean;
  helpOpen: boolean;
  storage: Storage;
  authBusy: boolean;
  signInError: string;
}

export const DEFAULT_SETTINGS: Settings = {
  swapSwipe: false, notify: true, imagesAuto: true, theme: 'auto', interval: '60', autostart: false,
};

export function initialState(width: number): PageState {
  return {
    width, account: null, accounts: [], pendingAccount: null, labels: [], label: 'INBOX',
    threads: [], cursor: null, exhausted: false, listState: 'idle',
    selectedThread: null, detail: null, detailFor: null, detailLoading: false, allowedImages: [],
    expanded: {}, openGroups: {}, pickerOpen: false, moreOpen: false, preparing: false,
    checked: [], query: '', searching: false, searchMode: 'local', unreadOnly: false,
    offline: false, banner: '', bar: null,
    composers: [], active: null, sending: [], composing: [], picking: [], composerErrors: {}, savedAt: {},
    localDrafts: [], queued: [], discard: null, suggestions: null,
    settings: { ...DEFAULT_SETTINGS }, settingsBusy: false, imagesBusy: false, settingsError: '',
    settingsOpen: false, helpOpen: false,
    storage: { size: null, measuring: false, vacuuming: false, error: '', message: '', alert: '' },
    authBusy: false, signInError: '',
  };
}

/**
 * What the page keeps beside what it shows, a slice per area. Never
 * rendered: its areas change it in place, without a render.
 */
export interface PageWork {
  /** The synchronisation runner's inputs (shell/boot.ts, accounts/ops.ts). */
  sync: {
    /** The network came back: the next run wakes the workers first. */
    wake: boolean;
    /** A run was asked for during an account switch. */
    owed: boolean;
    /** The account of the newest "threads:changed". */
    changedAccount: string | null;
  };
  /** The status bar's sequence and the undo bar's timer (shell/status.ts). */
  bar: { seq: number; timer: ReturnType<typeof setTimeout> | null };
  /** The "g" chord's end and the last command, for the repeat rule (keyboard/dispatch.ts). */
  keys: { chordUntil: number; lastCommand: { key: string; at: number } | null };
  /** mailbox/list.ts. */
  list: {
    /**
     * The row count a reload still owes: a reload made stale by a newer one
     * (the first paging's reload overtaken by the boot's synchronisation)
     * hands its minimum on, so the rows it was meant to show are not lost.
     */
    owedRows: number;
    /**
     * The reload running now: paging waits for it, since a paging started
     * meanwhile would make its answer stale and the change it shows would be lost.
     */
    reloading: LaneToken<LaneName> | null;
  };
  /** mailbox/queued.ts: thread id (with its account) → the last-message time it was looked into at. */
  sent: { looked: Map<string, number> };
}

export function initialWork(): PageWork {
  return {
    sync: { wake: false, owed: false, changedAccount: null },
    bar: { seq: 0, timer: null },
    keys: { chordUntil: 0, lastCommand: null },
    list: { owedRows: 0, reloading: null },
    sent: { looked: new Map() },
  };
}
