// The composer's editor element: the only place sanitiser output is written
// as HTML into the page.

import { sanitizeEditorHtml } from './sanitize.ts';

export function writeEditor(el: HTMLElement, sanitizedHtml: string): void {
  el.innerHTML = sanitizedHtml;
}

export function readEditor(el: HTMLElement): string {
  return el.innerHTML;
}

/** Checks the editor's content after a change: the accepted HTML, or null when a limit refuses it. */
export function acceptEdit(el: HTMLElement): string | null {
  const r = sanitizeEditorHtml(readEditor(el), 'html');
  return r.limited ? null : r.html;
}

/** Inserts plain text at the caret (paste inserts text only). */
export function insertPlainText(el: HTMLElement, text: string): void {
  const doc = el.ownerDocument;
  const frag = doc.createDocumentFragment();
  text.split(/\r\n|\r|\n/).forEach((line, i) => {
    if (i > 0) frag.append(doc.createElement('br'));
    if (line) frag.append(doc.createTextNode(line));
  });
  const last = frag.lastChild;
  const sel = doc.getSelection();
  // Without a caret in the editor the text goes at its end, its line breaks kept.
  if (!sel || sel.rangeCount === 0 || !el.contains(sel.anchorNode)) {
    el.append(frag);
    return;
  }
  const range = sel.getRangeAt(0);
  range.deleteContents();
  range.insertNode(frag);
  if (last) {
    range.setStartAfter(last);
    range.collapse(true);
    sel.removeAllRanges();
    sel.addRange(range);
  }
}
