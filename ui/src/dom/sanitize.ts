// The editor sanitiser: HTML of the composer's editor (and quoted mail) parsed
// with DOMParser and written out through an allow-list, or turned into text.

import { escapeHtml } from '../lib/text.ts';

export const SANITIZE_NOTICE = '引用・下書きの本文が表示上限を超えたため、省略しました。';
export const MAX_CHARS = 2_097_152;
export const MAX_NODES = 20_000;
export const MAX_DEPTH = 64;

const XHTML = 'http://www.w3.org/1999/xhtml';
const DROPPED = new Set(['script', 'style', 'template', 'iframe', 'object', 'embed', 'svg', 'math', 'head', 'link',
  'meta', 'base', 'noscript', 'form', 'input', 'button']);
const KEPT = new Set(['p', 'div', 'b', 'strong', 'i', 'em', 'u', 's', 'strike', 'blockquote', 'pre', 'ul', 'ol', 'li', 'a']);
const TEXT_BLOCKS = new Set(['p', 'div', 'blockquote', 'pre', 'ul', 'ol', 'li', 'tr', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6',
  'section', 'article']);
const TEXT_CELLS = new Set(['td', 'th']);
const SCHEMES = new Set(['https:', 'http:', 'mailto:']);

export interface Sanitized { html: string; limited: boolean }

class LimitHit extends Error {}

function safeHref(value: string | null): string | null {
  if (value === null) return null;
  try {
    const u = new URL(value);
    return SCHEMES.has(u.protocol) ? u.href : null;
  } catch {
    return null;
  }
}

/**
 * Sanitises one input. `limited` tells that a limit was passed; `html` is
 * then the notice alone. Depth is counted in elements: a top-level element
 * lies at depth 1.
 */
export function sanitizeEditorHtml(input: string, mode: 'html' | 'text' = 'html'): Sanitized {
  if (input.length > MAX_CHARS) return { html: SANITIZE_NOTICE, limited: true };
  const doc = new DOMParser().parseFromString('<!doctype html><body>' + input, 'text/html');
  const parts: string[] = [];
  let length = 0;
  let visited = 0;
  const put = (s: string) => {
    length += s.length;
    if (length > MAX_CHARS) throw new LimitHit();
    parts.push(s);
  };
  const walk = (node: Node, depth: number) => {
    visited++;
    if (visited > MAX_NODES) throw new LimitHit();
    if (node.nodeType === Node.TEXT_NODE) {
      const t = node.nodeValue ?? '';
      put(mode === 'html' ? escapeHtml(t) : t);
      return;
    }
    if (node.nodeType !== Node.ELEMENT_NODE) return;
    const el = node as Element;
    if (depth > MAX_DEPTH) throw new LimitHit();
    if (el.namespaceURI !== XHTML) return;
    const tag = el.localName;
    if (DROPPED.has(tag)) return;
    const children = () => { for (let c = el.firstChild; c; c = c.nextSibling) walk(c, depth + 1); };
    if (tag === 'br') { put(mode === 'html' ? '<br>' : '\n'); return; }
    if (tag === 'img') {
      const alt = el.getAttribute('alt') ?? '';
      put(mode === 'html' ? escapeHtml(alt) : alt);
      return;
    }
    if (mode === 'text') {
      const block = TEXT_BLOCKS.has(tag);
      if (block) put('\n');
      children();
      if (block) put('\n');
      if (TEXT_CELLS.has(tag)) put('\t');
      return;
    }
    if (!KEPT.has(tag)) { children(); return; }
    const href = tag === 'a' ? safeHref(el.getAttribute('href')) : null;
    put(href === null ? `<${tag}>` : `<a href="${escapeHtml(href)}">`);
    children();
    put(`</${tag}>`);
  };
  try {
    for (let c = doc.body.firstChild; c; c = c.nextSibling) walk(c, 1);
  } catch (e) {
    if (e instanceof LimitHit) return { html: SANITIZE_NOTICE, limited: true };
    throw e;
  }
  return { html: parts.join(''), limited: false };
}

/** The sanitiser's output for initial content, quotes and payloads (the notice when a limit is passed). */
export function sanitizeEditor(input: string): string {
  return sanitizeEditorHtml(input, 'html').html;
}

export function editorText(input: string): string {
  return sanitizeEditorHtml(input, 'text').html;
}
