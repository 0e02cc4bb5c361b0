// Test-only bundle for the DOM suite: exposes the sanitiser, the frame
// module and the editor helpers on window.qy.

import { SANITIZE_NOTICE, sanitizeEditorHtml } from '../../src/dom/sanitize.ts';
import { bodyHeight, frameDocument, mountFrame } from '../../src/dom/frame.ts';
import { acceptEdit, insertPlainText, writeEditor } from '../../src/dom/editor.ts';

Object.assign(window, {
  qy: { SANITIZE_NOTICE, sanitizeEditorHtml, bodyHeight, frameDocument, mountFrame, acceptEdit, insertPlainText, writeEditor },
});

// A composer panel on a minimal page, to see where the focus lands.
import { h, render } from 'preact';
import { Composer } from '../../src/compose/Composer.tsx';
import { PageContext } from '../../src/shell/context.ts';
import { emptyDraft } from '../../src/lib/drafts.ts';

function mountComposer(to: { name: string; email: string }[], html: string): void {
  const host = document.getElementById('host')!;
  render(null, host);
  const d = { ...emptyDraft('local-1', 'me@example.com', to.length ? 'reply' : 'compose'), to, html };
  const s = {
    shell: { width: 1200 },
    compose: { states: {}, active: 'local-1', suggestions: null, composers: [d] },
  };
  const p = { s, set() {} } as unknown as Parameters<typeof PageContext.Provider>[0]['value'];
  render(h(PageContext.Provider, { value: p }, h(Composer, { draft: d, index: 0 })), host);
}

Object.assign((window as unknown as { qy: object }).qy, { mountComposer });
