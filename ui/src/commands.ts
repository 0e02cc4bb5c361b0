// The back end's 46 commands and 7 events as typed tables: argument and
// result records, and the run-time checks applied to event payloads.

export interface Participant { name: string; email: string }

export interface Account {
  email: string;
  display_name: string | null;
  is_active: boolean;
  unread: number;
}

export interface LabelRow { id: string; name: string; type: string; messagesUnread: number }

export interface ThreadCursor { lastMessageAt: number; threadId: string }

export interface ThreadSummary {
  id: string;
  snippet: string;
  subject: string;
  lastMessageAt: number;
  messageCount: number;
  isUnread: boolean;
  isStarred: boolean;
  hasAttachment: boolean;
  participants: readonly Participant[];
  labels: readonly string[];
}

export interface ThreadListResult { items: ThreadSummary[]; nextCursor: ThreadCursor | null }
export interface FetchMoreResult { added: number }
export interface EnqueueResult { opId: number; undoUntil: number | null; deduplicated: boolean }
export interface OperationFailure { account: string; opId: number; error: string; kind?: string; form?: string }
export interface AuthStartResult { email: string; warning: string | null; warningKind: string | null }
export interface AuthRemoveResult { warning: string | null }
export interface NotifyTarget { account: string; threadId: string }
export interface AttachmentRef { handle: string; filename: string; mime: string }

export interface DraftRow {
  localId: string;
  remoteDraftId: string | null;
  threadId: string | null;
  inReplyToMessageId: string | null;
  references: string | null;
  mode: string;
  toJson: string | null;
  ccJson: string | null;
  bccJson: string | null;
  subject: string | null;
  bodyHtml: string | null;
  attachmentsJson: string | null;
  updatedAt: number;
  dirty: boolean;
}

/** A draft of the local drafts list; notSent: its send failed for good. */
export interface ListedDraft extends DraftRow { notSent: boolean }

export interface DiscardResult { restoredAccount: string | null; restoredDraft: DraftRow | null }

export interface StoredAttachment {
  attachmentId: string;
  filename: string;
  mimeType: string;
  size: number;
  contentId: string | null;
  isInline: boolean;
  availableOffline: boolean;
}

export interface ThreadMessageView {
  id: string;
  threadId: string;
  from: Participant;
  to: readonly Participant[];
  cc: readonly Participant[];
  bcc: readonly Participant[];
  replyTo: readonly Participant[] | null;
  inReplyToHeader: string | null;
  subject: string;
  snippet: string | null;
  internalDate: number;
  bodyText: string | null;
  html: string;
  messageIdHeader: string | null;
  referencesHeader: string | null;
  fetchedFull: boolean;
  blockedImages: number;
  rejectedImages: number;
  resourceLimitHit: boolean;
  isUnread: boolean;
  isStarred: boolean;
  isDraft: boolean;
  attachments: readonly StoredAttachment[];
}

export interface ThreadDetail {
  id: string;
  subject: string;
  labels: readonly string[];
  messages: readonly ThreadMessageView[];
  needsRemoteContent: boolean;
}

export type ComposeMode = 'compose' | 'reply' | 'replyAll' | 'forward';

/** The composer's state as `draft_save` and `compose_send` read it; absent keys are left out. */
export interface ComposePayload {
  localId: string;
  threadId?: string | null;
  inReplyToMessageId?: string | null;
  references?: string | null;
  mode: ComposeMode;
  to: readonly Participant[];
  cc: readonly Participant[];
  bcc: readonly Participant[];
  subject: string;
  html: string;
  attachments: readonly AttachmentRef[];
}

type Empty = Record<string, never>;
type Acc = { account: string };
type Threads = Acc & { threadIds: string[] };
type AttachmentArgs = Acc & { messageId: string; attachmentId: string };

/** name → [arguments, result] */
export interface Commands {
  ping: [Empty, string];
  app_finish_exit: [Empty, null];
  draft_open_remote: [Acc & { messageId: string }, DraftRow];
  auth_start: [Empty, AuthStartResult];
  auth_list_accounts: [Empty, Account[]];
  auth_set_active: [{ email: string }, null];
  auth_remove_account: [{ email: string }, AuthRemoveResult];
  labels_list: [Acc, LabelRow[]];
  threads_list: [Acc & { labelId: string; cursor?: ThreadCursor | number | null; limit?: number; threadIds?: string[] }, ThreadListResult];
  threads_fetch_more: [Acc & { labelId: string; bootstrapOnly?: boolean }, FetchMoreResult];
  sync_now: [Acc, FetchMoreResult];
  resync_full: [Acc, FetchMoreResult];
  thread_get: [Acc & { threadId: string; allowedRemoteMessageIds?: string[]; cacheOnly?: boolean }, ThreadDetail];
  images_always_allow: [Acc & { messageId: string }, null];
  attachment_open: [AttachmentArgs, null];
  attachment_save: [AttachmentArgs, null];
  thread_modify: [Threads & { add: string[]; remove: string[] }, EnqueueResult];
  thread_trash: [Threads, EnqueueResult];
  thread_untrash: [Threads, EnqueueResult];
  thread_mark_spam: [Threads, EnqueueResult];
  thread_mark_read: [Threads & { undoable?: boolean }, EnqueueResult];
  op_undo: [{ opId: number }, boolean];
  op_retry: [{ opId: number }, null];
  op_failure_get: [Acc, OperationFailure | null];
  op_discard: [{ opId: number }, DiscardResult];
  draft_save: [Acc & { payload: ComposePayload }, null];
  draft_list: [Acc, ListedDraft[]];
  draft_delete: [Acc & { localId: string }, null];
  compose_send: [Acc & { payload: ComposePayload }, EnqueueResult];
  compose_pick_attachments: [Acc & { localId: string }, AttachmentRef[]];
  compose_forward_attachments: [Acc & { localId: string; messageId: string }, AttachmentRef[]];
  contacts_suggest: [Acc & { query: string }, Participant[]];
  search_local: [Acc & { query: string }, ThreadSummary[]];
  search_remote: [Acc & { query: string }, ThreadSummary[]];
  notify_take: [Empty, NotifyTarget | null];
  net_offline: [Empty, boolean];
  network_wake: [Empty, number];
  settings_get: [{ key: SettingKey | 'store:replaced-notice' }, string | null];
  settings_set: [{ key: SettingKey; value: string }, null];
  settings_all: [Empty, [string, string][]];
  cache_stats: [Empty, number];
  cache_vacuum: [Empty, null];
  logs_path: [Empty, string];
  logs_open: [Empty, null];
  autostart_get: [Empty, boolean];
  autostart_set: [{ enabled: boolean }, null];
}

export type CommandName = keyof Commands;
export type Args<K extends CommandName> = Commands[K][0];
export type Result<K extends CommandName> = Commands[K][1];

export type SettingKey = 'swipe:left' | 'notify:enabled' | 'sync:interval' | 'theme' | 'images:auto' | 'compose:signature';

/** Every command name once; the type below fails to compile when one is missing or misspelt. */
export const COMMAND_NAMES = [
  'ping', 'app_finish_exit', 'draft_open_remote', 'auth_start', 'auth_list_accounts', 'auth_set_active',
  'auth_remove_account', 'labels_list', 'threads_list', 'threads_fetch_more', 'sync_now', 'resync_full',
  'thread_get', 'images_always_allow', 'attachment_open', 'attachment_save', 'thread_modify', 'thread_trash',
  'thread_untrash', 'thread_mark_spam', 'thread_mark_read', 'op_undo', 'op_retry', 'op_failure_get',
  'op_discard', 'draft_save', 'draft_list', 'draft_delete', 'compose_send', 'compose_pick_attachments',
  'compose_forward_attachments', 'contacts_suggest', 'search_local', 'search_remote', 'notify_take',
  'net_offline', 'network_wake', 'settings_get', 'settings_set', 'settings_all', 'cache_stats',
  'cache_vacuum', 'logs_path', 'logs_open', 'autostart_get', 'autostart_set',
] as const satisfies readonly CommandName[];
type Missing = Exclude<CommandName, (typeof COMMAND_NAMES)[number]>;
const allListed: [Missing] extends [never] ? true : Missing = true;
void allListed;

/** Framework commands the page calls besides the 46 (the shell answers them itself). */
export const OPEN_URL = 'plugin:opener|open_url';
export const START_DRAGGING = 'plugin:window|start_dragging';
export const TOGGLE_MAXIMIZE = 'plugin:window|toggle_maximize';

// ---- events ----

export interface ThreadsChangedEvent {
  account: string;
  threadIds?: string[];
  invalidateAll?: boolean;
  labelsChanged?: boolean;
  source?: string;
}
export interface OperationCompletedEvent { account: string; opId: number }
export interface OperationFailedEvent { account: string; opId: number; error: string; kind?: string; form?: string }
export interface NotificationActivatedEvent { account: string; threadId?: string }

export interface Events {
  'threads:changed': ThreadsChangedEvent;
  'op-completed': OperationCompletedEvent;
  'op-failed': OperationFailedEvent;
  'net-offline': boolean;
  'menu-command': string;
  'draft-flush': boolean;
  'notification-activated': NotificationActivatedEvent;
}
export type EventName = keyof Events;

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const isText = (v: unknown): v is string => typeof v === 'string';
const isId = (v: unknown): v is number => typeof v === 'number' && Number.isSafeInteger(v);

/** Checks of the payload keys the page reads; a payload that fails is ignored. */
export const EVENT_CHECKS: { [K in EventName]: (v: unknown) => v is Events[K] } = {
  'threads:changed': (v): v is ThreadsChangedEvent => isObject(v) && isText(v.account),
  'op-completed': (v): v is OperationCompletedEvent => isObject(v) && isText(v.account) && isId(v.opId),
  'op-failed': (v): v is OperationFailedEvent =>
    isObject(v) && isText(v.account) && isId(v.opId) && isText(v.error),
  'net-offline': (v): v is boolean => typeof v === 'boolean',
  'menu-command': (v): v is string => isText(v),
  'draft-flush': (v): v is boolean => typeof v === 'boolean',
  'notification-activated': (v): v is NotificationActivatedEvent =>
    isObject(v) && isText(v.account) && (v.threadId === undefined || v.threadId === null || isText(v.threadId)),
};

export const EVENT_NAMES = Object.keys(EVENT_CHECKS) as EventName[];
