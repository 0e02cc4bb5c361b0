// One composer panel.

import { useEffect, useRef, useState } from 'preact/hooks';
import type { ComposerDraft } from '../lib/drafts.ts';
import { composerState } from '../state/compose.ts';
import { usePage } from '../shell/context.ts';
import { CloseIcon, ExpandIcon, ShrinkIcon } from '../shell/icons.tsx';
import { SANITIZE_NOTICE } from '../dom/sanitize.ts';
import { Editor, type EditorHandle } from './Editor.tsx';
import { RecipientField } from './RecipientField.tsx';
import {
  activate, askDiscard, changeDraft, closeComposer, pickAttachments, removeAttachment, sendComposer,
} from './edit.ts';

const two = (n: number) => String(n).padStart(2, '0');

export function Composer({ draft: d, index }: { draft: ComposerDraft; index: number }) {
  const p = usePage();
  const s = p.s;
  const [enlarged, setEnlarged] = useState(false);
  const [height, setHeight] = useState(640);
  const [ccShown, setCcShown] = useState(d.cc.length > 0 || d.bcc.length > 0);
  const [refused, setRefused] = useState(false);
  const editor = useRef<EditorHandle | null>(null);
  const drag = useRef<{ y: number; h: number } | null>(null);
  const panel = useRef<HTMLElement>(null);
  // A new panel takes the focus: To while it has no recipient (a new
  // message, a forward), else the body (a reply already addressed).
  useEffect(() => {
    const at = d.to.length === 0 ? '.cp-input' : '.cp-editor';
    panel.current?.querySelector<HTMLElement>(at)?.focus();
  }, []);
  const { sending, picking, error, savedAt: saved } = composerState(s.compose, d.localId);
  const W = s.shell.width;
  const H = typeof window === 'undefined' ? 820 : window.innerHeight;
  const minH = Math.min(360, H - 48);
  const clampH = (h: number) => Math.max(minH, Math.min(H - 48, h));
  const style = enlarged
    ? { width: `${W - 32}px`, height: `${H - 64}px`, right: '16px', bottom: '16px' }
    : { width: `${Math.min(640, W - 32)}px`, height: `${clampH(height)}px`, right: `${Math.min(16 + 24 * index, Math.max(8, W - 656))}px`, bottom: '0px' };
  const onKey = (e: KeyboardEvent) => {
    if ((e.metaKey || e.ctrlKey) && e.key === 'Enter') {
      e.preventDefault();
      e.stopPropagation();
      if (!picking) void sendComposer(p, d.localId);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      closeComposer(p, d.localId);
    }
  };
  const gripKey = (e: KeyboardEvent) => {
    const h = clampH(height);
    const next = e.key === 'ArrowUp' ? h + 48 : e.key === 'ArrowDown' ? h - 48 : e.key === 'Home' ? 360 : e.key === 'End' ? H : null;
    if (next === null) return;
    e.preventDefault();
    e.stopPropagation();
    setHeight(clampH(next));
  };
  return (
    <section ref={panel} class={`cp-panel${s.compose.active === d.localId ? ' cp-active' : ''}${sending ? ' cp-sending' : ''}`} style={style}
      aria-label={d.subject || '新規メッセージ'} onPointerDown={() => activate(p, d.localId)}
      onFocusCapture={() => activate(p, d.localId)} onKeyDown={onKey}>
      {!enlarged && (
        <div class="cp-grip" role="separator" aria-orientation="horizontal" tabIndex={0} aria-label="作成画面の高さを変更"
          title="上へドラッグして広げる（↑↓キーでも変更できます）" onKeyDown={gripKey}
          onPointerDown={(e) => { drag.current = { y: e.clientY, h: clampH(height) }; (e.currentTarget as Element).setPointerCapture(e.pointerId); }}
          onPointerMove={(e) => { if (drag.current) setHeight(clampH(drag.current.h + drag.current.y - e.clientY)); }}
          onPointerUp={() => { drag.current = null; }} />
      )}
      <header class="cp-head">
        <span class="cp-title">{d.subject || '新規メッセージ'}</span>
        <button type="button" aria-label={enlarged ? '元のサイズに戻す' : '作成画面を拡大'} title={enlarged ? '元のサイズに戻す' : '作成画面を拡大'}
          onClick={() => setEnlarged(!enlarged)}>{enlarged ? <ShrinkIcon /> : <ExpandIcon />}</button>
        <button type="button" aria-label="作成画面を閉じる" title="作成画面を閉じる" disabled={sending}
          onClick={() => closeComposer(p, d.localId)}><CloseIcon /></button>
      </header>
      <div class="cp-fields">
        <div class="cp-from">{'差出人 ' + d.account}</div>
        <RecipientField draft={d} field="to" disabled={sending} />
        {!ccShown && <button type="button" class="cp-ccbcc" onClick={() => setCcShown(true)}>Cc/Bcc</button>}
        {ccShown && <RecipientField draft={d} field="cc" disabled={sending} />}
        {ccShown && <RecipientField draft={d} field="bcc" disabled={sending} />}
        <input type="text" class="cp-subject" aria-label="件名" placeholder="件名" value={d.subject} disabled={sending}
          autocapitalize="none" autocorrect="off" autocomplete="off" spellcheck={false}
          onInput={(e) => changeDraft(p, { ...d, subject: (e.currentTarget as HTMLInputElement).value })} />
      </div>
      <Editor html={d.html} disabled={sending} handle={editor}
        onChange={(html) => { setRefused(false); const now = p.s.compose.composers.find((c) => c.localId === d.localId); if (now) changeDraft(p, { ...now, html }); }}
        onRefused={() => setRefused(true)}
        onComposing={(on) => p.compose.composing(d.localId, on)} />
      {refused && <p class="cp-note" role="status">{SANITIZE_NOTICE}</p>}
      {d.attachments.length > 0 && (
        <ul class="cp-attachments">
          {d.attachments.map((a, i) => (
            <li key={`${a.handle}-${i}`}>
              <span class="cp-att-name">{a.filename}</span>
              <button type="button" disabled={sending} onClick={() => removeAttachment(p, d.localId, i)}>{`${a.filename}を削除`}</button>
            </li>
          ))}
        </ul>
      )}
      {d.attachments.some((a) => a.handle === '') && (
        <p class="cp-note">古い添付または復元できない添付があります。添付を削除して再選択してください。</p>
      )}
      {error && <p class="cp-error" role="alert">{error}</p>}
      <footer class="cp-foot">
        <button type="button" class="cp-send" disabled={sending || picking} onClick={() => void sendComposer(p, d.localId)}>
          {sending ? '送信中…' : '送信'}
        </button>
        <button type="button" disabled={sending || picking} onClick={() => void pickAttachments(p, d.localId)}>添付</button>
        <button type="button" class="cp-fmt" disabled={sending} onClick={() => editor.current?.command('bold')}><b>B</b></button>
        <button type="button" class="cp-fmt" disabled={sending} onClick={() => editor.current?.command('italic')}><i>I</i></button>
        <button type="button" class="cp-fmt" disabled={sending} onClick={() => editor.current?.command('underline')}><u>U</u></button>
        <span class="cp-status">{saved !== null ? `下書きを保存しました ${two(new Date(saved).getHours())}:${two(new Date(saved).getMinutes())}` : ''}</span>
        <button type="button" title="下書きを残して閉じる" disabled={sending} onClick={() => closeComposer(p, d.localId)}>閉じる</button>
        <button type="button" disabled={sending || picking} onClick={() => askDiscard(p, d)}>下書きを破棄</button>
      </footer>
    </section>
  );
}
