// The undo and failure bars, and the error banner they hide.

import { usePage } from './context.ts';
import { discardBar, retryBar, undoBar } from './status.ts';

export function StatusBar() {
  const p = usePage();
  const bar = p.s.bar;
  if (!bar) {
    if (!p.s.banner) return null;
    return <div class="shell-banner" role="alert">{p.s.banner}</div>;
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
      <span class="shell-bar-text">{bar.error}</span>
      <button type="button" onClick={() => void retryBar(p)}>再試行</button>
      <button type="button" onClick={() => void discardBar(p)}>破棄</button>
    </div>
  );
}
