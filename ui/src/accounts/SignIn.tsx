// The sign-in view, shown while no account is current.

import { currentIsMac } from '../lib/platform.ts';
import { usePage } from '../shell/context.ts';
import { signIn } from './ops.ts';

export function signInText(mac: boolean): string {
  return '標準ブラウザで Google にログインします。認証が完了したら、このアプリに戻ってください。' +
    (mac ? '受信トレイをこの Mac に同期します。' : '受信トレイをこのコンピューターに同期します。');
}

export function SignIn() {
  const p = usePage();
  const s = p.s;
  return (
    <main class="ac-signin">
      <div class="ac-card">
        <div class="ac-caption">QUILLORY</div>
        <h1 class="ac-title">Quillory</h1>
        <p>{signInText(currentIsMac())}</p>
        <p>パスキーもブラウザで利用できます。Google の画面でアプリ名と要求された権限を確認し、信頼できる場合だけ許可してください。</p>
        <button type="button" class="ac-button" disabled={s.accounts.authBusy} onClick={() => void signIn(p)}>
          {s.accounts.authBusy ? 'ブラウザでの認証・同期を待っています…' : 'Google でログイン'}
        </button>
        {s.accounts.authBusy && <p class="ac-status" role="status">認証待ちは最大5分です。ブラウザのタブを閉じた場合は、時間切れ後にやり直せます。</p>}
        {s.accounts.signInError && <p class="ac-error" role="alert">{s.accounts.signInError}</p>}
        {s.status.banner && <p class="ac-error" role="alert">{s.status.banner}</p>}
      </div>
    </main>
  );
}
