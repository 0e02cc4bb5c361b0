// Modal dialogs: showModal(), the first control focused, Escape through the
// close action, keys kept from the page's handler, focus given back.

import type { ComponentChildren } from 'preact';
import { useEffect, useRef } from 'preact/hooks';

const FOCUSABLE = 'button, input, select, textarea, [tabindex="0"]';

export function Dialog({ title, onClose, children, class: cls = '' }: {
  title: string;
  onClose: () => void;
  children: ComponentChildren;
  class?: string;
}) {
  const ref = useRef<HTMLDialogElement>(null);
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const before = document.activeElement as HTMLElement | null;
    if (!el.open) el.showModal();
    (el.querySelector(FOCUSABLE) as HTMLElement | null)?.focus();
    const onCancel = (e: Event) => { e.preventDefault(); close.current(); };
    const onKey = (e: KeyboardEvent) => e.stopPropagation();
    el.addEventListener('cancel', onCancel);
    el.addEventListener('keydown', onKey);
    return () => {
      el.removeEventListener('cancel', onCancel);
      el.removeEventListener('keydown', onKey);
      if (el.open) el.close();
      if (before && before.isConnected) before.focus();
    };
  }, []);
  return (
    <dialog ref={ref} class={`shell-dialog ${cls}`} aria-label={title}>
      <h2 class="shell-dialog-title">{title}</h2>
      {children}
    </dialog>
  );
}
