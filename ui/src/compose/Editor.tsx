// The composer's editable body, kept outside Preact's rendering. A change
// that passes the sanitiser's limits is refused: the editor and the draft
// keep the last accepted content and the composer shows the notice.

import { useEffect, useRef } from 'preact/hooks';
import { acceptEdit, insertPlainText, writeEditor } from '../dom/editor.ts';
import { sanitizeEditor } from '../dom/sanitize.ts';

export interface EditorHandle { command(name: 'bold' | 'italic' | 'underline'): void }

export function Editor({ html, disabled, onChange, onRefused, onComposing, handle }: {
  html: string;
  disabled: boolean;
  onChange: (html: string) => void;
  onRefused: () => void;
  onComposing: (on: boolean) => void;
  handle: { current: EditorHandle | null };
}) {
  const ref = useRef<HTMLDivElement>(null);
  const accepted = useRef('');
  const cb = useRef({ onChange, onRefused });
  cb.current = { onChange, onRefused };
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    accepted.current = sanitizeEditor(html);
    writeEditor(el, accepted.current);
  }, []);
  const changed = () => {
    const el = ref.current;
    if (!el) return;
    const next = acceptEdit(el);
    if (next === null) {
      writeEditor(el, accepted.current);
      cb.current.onRefused();
      return;
    }
    accepted.current = next;
    cb.current.onChange(next);
  };
  handle.current = {
    command: (name) => {
      ref.current?.focus();
      document.execCommand(name);
      changed();
    },
  };
  return (
    <div ref={ref} class="cp-editor" contentEditable={!disabled} role="textbox" aria-multiline="true" aria-label="本文"
      autocapitalize="none" autocorrect="off" {...({ autocomplete: 'off' } as object)} spellcheck={false}
      onInput={(e) => { if (!(e as InputEvent).isComposing) changed(); }}
      onCompositionStart={() => onComposing(true)}
      onCompositionEnd={() => { onComposing(false); changed(); }}
      onPaste={(e) => {
        e.preventDefault();
        const el = ref.current;
        if (!el || disabled) return;
        insertPlainText(el, e.clipboardData?.getData('text/plain') ?? '');
        changed();
      }}
      onDragOver={(e) => e.preventDefault()}
      onDrop={(e) => e.preventDefault()} />
  );
}
