// The undo and failure bars, and the error banner they hide.

import { needsSignInAgain, needsUnlock, operationErrorText } from '../lib/errors.ts';
import { signInAgain, unlockKeyring } from '../accounts/ops.ts';
import { usePage } from './context.ts';
import { discardBar, retryBar, undoBar } from './statusActions.ts';

/** Offered beside a failure that only a new sign-in of the current account mends. */
function SignInAgainButton() {
  const p = usePage();
  const account = p.s.accounts.current;
  if (!account) return null;
  return (
    <button type="button" class="shell-signin-again" disabled={p.s.accounts.authBusy} onClick={() => void signInAgain(p, account)}>
      {p.s.accounts.authBusy ? 'ブラウザでの認証・同期を待っています…' : `${account} で再ログイン`}
    </button>
  );
}

/** Offered beside a failure of the keyring: unlocking it, or signing in again, gives the session back. */
function UnlockButtons() {
  const p = usePage();
  const account = p.s.accounts.current;
  if (!account) return null;
  return (
    <>
      <button type="button" class="shell-unlock" onClick={() => void unlockKeyring(p, account)}>キーリングのロックを解除</button>
      <SignInAgainButton />
    </>
  );
}

export function StatusBar() {
  const p = usePage();
  const bar = p.s.status.bar;
  if (!bar) {
    const { banner, bannerKinds } = p.s.status;
    if (!banner) return null;
    return (
      <div class="shell-banner" role="alert">
        <span class="shell-banner-text">{banner}</span>
        {bannerKinds.some(needsSignInAgain) && <SignInAgainButton />}
        {bannerKinds.some(needsUnlock) && <UnlockButtons />}
      </div>
    );
  }
  if (bar.kind === 'undo') {
    return (
      <div class="shell-bar" role="status">
        <span class="shell-bar-text">{bar.text}</span>
        <button type="button" onClick={() => void undoBar(p)}>元に戻す</button>
      </div>
    );
  }
  return (
    <div class="shell-bar shell-bar-failure" role="status">
      <span class="shell-bar-text">{operationErrorText(bar.error, bar.errorKind, bar.errorForm)}</span>
      {needsSignInAgain(bar.errorKind) && <SignInAgainButton />}
      {needsUnlock(bar.errorKind) && <UnlockButtons />}
      <button type="button" onClick={() => void retryBar(p)}>再試行</button>
      <button type="button" onClick={() => void discardBar(p)}>破棄</button>
    </div>
  );
}
