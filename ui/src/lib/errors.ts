// The failure-text rule: how any rejection becomes the text shown to the user.
// The back end names each failure's kind and its text's form beside the text;
// the page decides on those alone, never on the text: which sentence goes
// before a raw text, and what it offers (signing in again, unlocking the
// keyring). A sentence written for the user (the back end's, or the page's
// own SentenceError) is shown as it comes; a raw text from a lower layer
// (SQLite, HTTP, OAuth, the bridge) gets the Japanese sentence of its kind,
// with the raw text after it as the detail.

/** What the back end says a failure is ("kind" beside "error" in its answers and events). */
export type ErrorKind =
  | 'offline' | 'sign_in_again' | 'auth' | 'keyring_locked' | 'gmail_unavailable' | 'gmail'
  | 'disk_full' | 'store' | 'io' | 'internal' | 'unexpected';

export const AUTH_EXPIRED = 'Google へのログインの有効期限が切れたか、取り消されています。このアカウントでもう一度ログインしてください。';
export const UNEXPECTED = '予期しないエラーが発生しました。';
export const DISK_FULL = 'ディスクの空き容量が足りないため保存できませんでした。空き容量を増やしてから再試行してください。';
const AUTH_FAILED = 'Google の認証に失敗しました。';

const SENTENCES: Readonly<Record<ErrorKind, string>> = {
  offline: 'Gmail に接続できませんでした。ネットワーク接続を確認してください。',
  sign_in_again: AUTH_EXPIRED,
  auth: AUTH_FAILED,
  keyring_locked: AUTH_FAILED,
  gmail_unavailable: 'Gmail が一時的に応答できませんでした。しばらくしてから再試行してください。',
  gmail: 'Gmail から想定外の応答がありました。',
  disk_full: DISK_FULL,
  store: 'メールの保存データを読み書きできませんでした。',
  io: 'ファイルを読み書きできませんでした。',
  internal: 'アプリ内部の処理に失敗しました。',
  unexpected: UNEXPECTED,
};

/**
 * How a failure's text is shown ("form" beside "kind"; raw when absent): a
 * sentence for the user as it comes, one that ends with the list's retry
 * hint too, or a raw text after its kind's sentence.
 */
export type TextForm = 'raw' | 'sentence' | 'sentence_with_list_hint';
const FORMS: readonly string[] = ['raw', 'sentence', 'sentence_with_list_hint'];

/** A form as it came on the wire; anything the page does not know is raw. */
export function asTextForm(v: unknown): TextForm {
  return typeof v === 'string' && FORMS.includes(v) ? v as TextForm : 'raw';
}

/** A kind as it came on the wire; anything the page does not know is unexpected. */
export function asErrorKind(v: unknown): ErrorKind {
  return typeof v === 'string' && Object.hasOwn(SENTENCES, v) ? v as ErrorKind : 'unexpected';
}

/** A failed command as the bridge rejects it: the back end's text as its message, its kind and its text's form. */
export class CommandError extends Error {
  readonly kind: ErrorKind;
  readonly form: TextForm;
  constructor(message: string, kind: ErrorKind, form: TextForm = 'raw') {
    super(message);
    this.name = 'CommandError';
    this.kind = kind;
    this.form = form;
  }
}

/** A failure the page tells in its own sentence, shown as it is. */
export class SentenceError extends Error {
  readonly form: TextForm = 'sentence';
  constructor(sentence: string) {
    super(sentence);
    this.name = 'SentenceError';
  }
}

/** The rejection as text, unchanged: what the bridge passes on and a caller's own sentence ends with. */
export function errorDetail(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  if (typeof e === 'object' && e !== null && 'message' in e) return String((e as { message: unknown }).message);
  return String(e);
}

/** The kind of a rejection: the back end's for a failed command, unexpected for anything else. */
export function errorKind(e: unknown): ErrorKind {
  if (typeof e === 'object' && e !== null && 'kind' in e) return asErrorKind((e as { kind: unknown }).kind);
  return 'unexpected';
}

/** The form of a rejection's text: the back end's for a failed command, the page's own sentence, raw for anything else. */
export function errorForm(e: unknown): TextForm {
  if (typeof e === 'object' && e !== null && 'form' in e) return asTextForm((e as { form: unknown }).form);
  return 'raw';
}

/** The text shown to the user for a rejection (of the given kind and form). */
export function errorText(e: unknown, kind: ErrorKind = errorKind(e), form: TextForm = errorForm(e)): string {
  const detail = errorDetail(e);
  if (form !== 'raw') return detail;
  const sentence = SENTENCES[kind];
  return detail.trim() === '' ? sentence : `${sentence}詳細: ${detail}`;
}

/**
 * A caller's own sentence followed by the failure as it came; a full disk
 * is said in Japanese before the raw text.
 */
export function withDetail(sentence: string, e: unknown, kind: ErrorKind = errorKind(e)): string {
  const detail = errorDetail(e);
  return kind === 'disk_full' ? `${sentence}${DISK_FULL}詳細: ${detail}` : sentence + detail;
}

// The end of the back end's sentences of the form sentence_with_list_hint.
const LIST_RETRY_HINT = '一覧の末尾までスクロールすると再試行します。';

/** The text of a queued operation's failure (the failure bar): no hint about retrying a list by scrolling. */
export function operationErrorText(e: unknown, kind: ErrorKind = errorKind(e), form: TextForm = errorForm(e)): string {
  const text = errorText(e, kind, form);
  return form === 'sentence_with_list_hint' ? text.slice(0, text.length - LIST_RETRY_HINT.length) : text;
}

/** Whether a failure means the account's sign-in expired or was revoked (signing in again mends it). */
export function needsSignInAgain(kind: ErrorKind): boolean {
  return kind === 'sign_in_again';
}

/** Whether a failure is mended by unlocking the keyring (or by signing in again): it kept the token but could not give it. */
export function needsUnlock(kind: ErrorKind): boolean {
  return kind === 'keyring_locked';
}
