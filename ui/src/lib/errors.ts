// The failure-text rule: how any rejection becomes the text shown to the user.
// The back end's own sentences are Japanese and shown as they come; a raw
// text from a lower layer (SQLite, HTTP, OAuth, the bridge) gets a Japanese
// sentence saying what went wrong, with the raw text after it as the detail.

/** The rejection as text, unchanged: what the bridge passes on and a caller's own sentence ends with. */
export function errorDetail(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  if (typeof e === 'object' && e !== null && 'message' in e) return String((e as { message: unknown }).message);
  return String(e);
}

export const AUTH_EXPIRED = 'Google へのログインの有効期限が切れたか、取り消されています。このアカウントでもう一度ログインしてください。';
export const UNEXPECTED = '予期しないエラーが発生しました。';
export const DISK_FULL = 'ディスクの空き容量が足りないため保存できませんでした。空き容量を増やしてから再試行してください。';

// SQLite's SQLITE_FULL and the system's ENOSPC, in whatever layer's words.
const FULL = /database or disk is full|no space left on device|\bENOSPC\b/i;

const JAPANESE = /[\u3040-\u30ff\u3400-\u9fff\uff01-\uff60]/;

// First match wins; the prefixes are those the back end's layers write.
const KINDS: [RegExp, string][] = [
  [FULL, DISK_FULL],
  [/invalid_grant/, AUTH_EXPIRED],
  [/^(auth|oauth|token store): |^unauthorized$|^authorization server returned error|^csrf state mismatch/, 'Google の認証に失敗しました。'],
  [/^(transport|not dispatched|http|url): /, 'Gmail に接続できませんでした。ネットワーク接続を確認してください。'],
  [/^http 5\d\d: /, 'Gmail が一時的に応答できませんでした。しばらくしてから再試行してください。'],
  [/^http \d+: |^response: |^not found$|^invalid Gmail /, 'Gmail から想定外の応答がありました。'],
  [/^sqlite: |^timed out waiting for connection|^store: /, 'メールの保存データを読み書きできませんでした。'],
  [/^io: /, 'ファイルを読み書きできませんでした。'],
  [/^ipc: |^invalid args |^Command |^command |^poisoned lock/, 'アプリ内部の処理に失敗しました。'],
];

/** The sentence shown for a raw (non-Japanese) failure text. */
function sentenceFor(detail: string): string {
  for (const [re, sentence] of KINDS) if (re.test(detail)) return sentence;
  return UNEXPECTED;
}

/** The text shown to the user for a rejection. */
export function errorText(e: unknown): string {
  const detail = errorDetail(e);
  if (JAPANESE.test(detail)) return detail;
  const sentence = sentenceFor(detail);
  return detail.trim() === '' ? sentence : `${sentence}詳細: ${detail}`;
}

/**
 * A caller's own sentence followed by the failure as it came; a full disk
 * is said in Japanese before the raw text.
 */
export function withDetail(sentence: string, e: unknown): string {
  const detail = errorDetail(e);
  return FULL.test(detail) ? `${sentence}${DISK_FULL}詳細: ${detail}` : sentence + detail;
}

// The back end's transport texts end with a hint that suits a list only.
const LIST_RETRY_HINT = '一覧の末尾までスクロールすると再試行します。';

/** The text of a queued operation's failure (the failure bar): no hint about retrying a list by scrolling. */
export function operationErrorText(e: unknown): string {
  return errorText(e).replaceAll(LIST_RETRY_HINT, '');
}

/** Whether a failure means the account's sign-in expired or was revoked (signing in again mends it). */
export function needsSignInAgain(text: string): boolean {
  return text.includes('invalid_grant') || text.includes(AUTH_EXPIRED);
}

/** How the back end's text begins when the keyring kept an account's token but could not give it (locked, prompt dismissed). */
export const KEYRING_UNAVAILABLE = 'Keychain を利用できません。';

/** Whether a failure is mended by unlocking the keyring (or by signing in again). */
export function needsUnlock(text: string): boolean {
  return text.includes(KEYRING_UNAVAILABLE);
}
