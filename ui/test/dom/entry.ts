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

// The mailbox over a page state the test changes, counting the renders of
// its columns (Preact renders at once here, not a task later).
import { options } from 'preact';
import { useLayoutEffect, useState } from 'preact/hooks';
import { Mailbox } from '../../src/mailbox/Mailbox.tsx';
import { Sidebar } from '../../src/mailbox/Sidebar.tsx';
import { ThreadList } from '../../src/mailbox/ThreadList.tsx';
import { Reader } from '../../src/reader/Reader.tsx';
import { Page, type Bridge } from '../../src/state/page.ts';

function mountMailbox() {
  const host = document.getElementById('host')!;
  render(null, host);
  const never = () => new Promise<never>(() => {});
  const bridge = { invoke: never, listen: () => () => {}, openUrl: never, startDragging: never, toggleMaximize: never } as unknown as Bridge;
  const p = new Page(bridge, 1280);
  const renders = { list: 0, sidebar: 0, reader: 0 };
  const counted = new Map<unknown, keyof typeof renders>([[ThreadList, 'list'], [Sidebar, 'sidebar'], [Reader, 'reader']]);
  const diffed = options.diffed;
  options.debounceRendering = (cb) => cb();
  options.diffed = (vnode) => {
    const k = counted.get(vnode.type);
    if (k) renders[k]++;
    diffed?.(vnode);
  };
  function Host() {
    const [, setVersion] = useState(0);
    useLayoutEffect(() => p.store.subscribe(() => setVersion((v) => v + 1)), []);
    return h(PageContext.Provider, { value: p }, h(Mailbox, {}));
  }
  render(h(Host, {}), host);
  return { p, renders };
}

Object.assign((window as unknown as { qy: object }).qy, { mountMailbox });
