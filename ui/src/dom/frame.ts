// The mail body frame: links rewritten so that only the page acts on them,
// the document given to a sandboxed frame as srcdoc, its height followed and
// link activations caught.

export const MIN_FRAME = 96;
export const MAX_FRAME = 100_000;

/** Rewrites every link with an address and returns the frame's document text. */
export function frameDocument(html: string): string {
  const doc = new DOMParser().parseFromString(html, 'text/html');
  for (const a of Array.from(doc.querySelectorAll('a[href], area[href]'))) {
    const href = a.getAttribute('href') ?? '';
    a.removeAttribute('href');
    a.removeAttribute('target');
    a.setAttribute('data-mail-link', href);
    a.setAttribute('title', href);
    a.setAttribute('role', 'link');
    a.setAttribute('tabindex', '0');
  }
  return '<!doctype html>' + doc.documentElement.outerHTML;
}

export function clampFrameHeight(h: number): number {
  if (!Number.isFinite(h)) return MIN_FRAME;
  return Math.min(MAX_FRAME, Math.max(MIN_FRAME, Math.ceil(h)));
}

export function bodyHeight(doc: Document): number {
  const body = doc.body;
  if (!body) return MIN_FRAME;
  const style = doc.defaultView?.getComputedStyle(body);
  const margins = (parseFloat(style?.marginTop ?? '0') || 0) + (parseFloat(style?.marginBottom ?? '0') || 0);
  return clampFrameHeight(Math.max(body.scrollHeight, body.getBoundingClientRect().height) + margins);
}

export interface FrameHooks {
  onHeight(h: number): void;
  onLink(address: string, doc: Document): void;
  onUnreachable(): void;
}

/** Loads the document into the frame and wires height and link handling; returns the clean-up. */
export function mountFrame(frame: HTMLIFrameElement, html: string, hooks: FrameHooks): () => void {
  let cleanup: (() => void) | null = null;
  const onLoad = () => {
    cleanup?.();
    let doc: Document | null = null;
    try { doc = frame.contentDocument; } catch { doc = null; }
    if (!doc || !doc.body) { hooks.onUnreachable(); return; }
    const d = doc;
    const measure = () => hooks.onHeight(bodyHeight(d));
    const activate = (e: Event) => {
      const target = e.target as Element | null;
      const link = target && typeof target.closest === 'function' ? target.closest('[data-mail-link]') : null;
      if (!link) return;
      if (e.type === 'keydown' && (e as KeyboardEvent).key !== 'Enter') return;
      if (e.type === 'auxclick' && (e as MouseEvent).button !== 1) return;
      e.preventDefault();
      e.stopPropagation();
      hooks.onLink(link.getAttribute('data-mail-link') ?? '', d);
    };
    const View = d.defaultView as (Window & typeof globalThis) | null;
    const RO = View?.ResizeObserver ?? ResizeObserver;
    const ro = new RO(measure);
    ro.observe(d.body);
    d.addEventListener('load', measure, true);
    d.addEventListener('click', activate, true);
    d.addEventListener('auxclick', activate, true);
    d.addEventListener('keydown', activate, true);
    measure();
    cleanup = () => {
      ro.disconnect();
      d.removeEventListener('load', measure, true);
      d.removeEventListener('click', activate, true);
      d.removeEventListener('auxclick', activate, true);
      d.removeEventListener('keydown', activate, true);
    };
  };
  frame.addEventListener('load', onLoad);
  frame.srcdoc = frameDocument(html);
  return () => {
    frame.removeEventListener('load', onLoad);
    cleanup?.();
  };
}
