// Test-only bundle for the DOM suite: exposes the sanitiser, the frame
// module and the editor helpers on window.qy.

import { SANITIZE_NOTICE, sanitizeEditorHtml } from '../../src/dom/sanitize.ts';
import { bodyHeight, frameDocument, mountFrame } from '../../src/dom/frame.ts';
import { acceptEdit, insertPlainText, writeEditor } from '../../src/dom/editor.ts';

Object.assign(window, {
  qy: { SANITIZE_NOTICE, sanitizeEditorHtml, bodyHeight, frameDocument, mountFrame, acceptEdit, insertPlainText, writeEditor },
});
