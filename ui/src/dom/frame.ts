// The mail body frame: links rewritten so that only the page acts on them,
// the document given to a sandboxed frame as srcdoc, its height followed and
// link activations caught.
//
// WebKit runs no event listener on a document whose frame may not run
// scripts, whoever added it, so clicks inside the frame never reach the
// page there, nor key presses on a focused link. The page therefore lays a
// transparent target of its own over each link (see linkBoxes), and the
// first target of each link is the link's stop in the tab order: the links
// inside the frame take no focus. The listeners on the frame's document
// remain for the engines that run them.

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
  // The margins of the body's first and last children collapse through a
  // body without margins, padding or border and lie outside its box; the
  // root element's box holds them.
  const root = doc.documentElement?.getBoundingClientRect().height ?? 0;
  return clampFrameHeight(Math.max(Math.max(body.scrollHeight, body.getBoundingClientRect().height) + margins, root));
}

/**
 * Where a link of the frame lies, in the frame's own coordinates; `first`
 * marks a link's first box, which carries its name (`label`) for the keyboard.
 */
export interface LinkBox { address: string; left: number; top: number; width: number; height: number; first: boolean; label: string }

function linkLabel(link: Element, address: string): string {
  const text = (link.textContent ?? '').replace(/\s+/g, ' ').trim();
  if (text) return text;
  const alt = Array.from(link.querySelectorAll('img')).map((img) => img.getAttribute('alt') ?? '').find((a) => a.trim());
  return alt ? alt.trim() : address;
}

/** The boxes of every rewritten link: its line boxes and those of the images inside it. */
export function linkBoxes(doc: Document): LinkBox[] {
  const out: LinkBox[] = [];
  for (const link of Array.from(doc.querySelectorAll('[data-mail-link]'))) {
    const address = link.getAttribute('data-mail-link') ?? '';
    const rects = [...Array.from(link.getClientRects()),
      ...Array.from(link.querySelectorAll('img')).map((img) => img.getBoundingClientRect())];
    let first = true;
    for (const r of rects) {
      if (r.width <= 0 || r.height <= 0) continue;
      out.push({ address, left: r.left, top: r.top, width: r.width, height: r.height, first, label: first ? linkLabel(link, address) : '' });
      first = false;
    }
  }
  return out;
}

export interface FrameHooks {
  onHeight(h: number): void;
  onLinks(boxes: LinkBox[]): void;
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
    const measure = () => {
      hooks.onHeight(bodyHeight(d));
      hooks.onLinks(linkBoxes(d));
    };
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
    // The page's own observer: its callbacks run whatever the frame may do.
    // The frame's width moves the links even when the height stays.
    const ro = new ResizeObserver(measure);
    ro.observe(d.body);
    ro.observe(d.documentElement);
    ro.observe(frame);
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
