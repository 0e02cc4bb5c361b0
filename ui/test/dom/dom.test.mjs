// The editor sanitiser, the link rewrite and the body frame in Debian's
// Chromium (playwright-core from tests/browser; no browser is downloaded).
// Usage: node --test ui/test/dom/dom.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import * as esbuild from 'esbuild';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, '../../../tests/browser/package.json'));
const { chromium } = require('playwright-core');

const NOTICE = '引用・下書きの本文が表示上限を超えたため、省略しました。';
let browser;
let page;

before(async () => {
  const built = await esbuild.build({
    entryPoints: [join(here, 'entry.ts')], bundle: true, format: 'iife', write: false, target: 'chrome110', jsx: 'automatic', jsxImportSource: 'preact', logLevel: 'warning',
  });
  const script = built.outputFiles[0].text;
  browser = await chromium.launch({
    executablePath: process.env.QUILLORY_CHROMIUM || '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run', '--disable-quic'],
  });
  page = await browser.newPage();
  page.setDefaultTimeout(90_000);  // every wait's limit a safety net only, generous for a loaded machine
  await page.route('http://quillory.test/**', (r) => r.fulfill({
    contentType: 'text/html', body: '<!doctype html><html><body><div id="host"></div></body></html>',
  }));
  await page.goto('http://quillory.test/');
  await page.addScriptTag({ content: script });
});

after(async () => { await browser?.close(); });

const sanitize = (html, mode = 'html') => page.evaluate(([h, m]) => window.qy.sanitizeEditorHtml(h, m), [html, mode]);

test('allow-list: kept elements lose their attributes, others give their content', async () => {
  const cases = [
    ['<p class="x" style="color:red" onclick="alert(1)">a</p>', '<p>a</p>'],
    ['<div><b>b</b><strong>s</strong><i>i</i><em>e</em><u>u</u><s>s</s><strike>k</strike></div>',
      '<div><b>b</b><strong>s</strong><i>i</i><em>e</em><u>u</u><s>s</s><strike>k</strike></div>'],
    ['<blockquote class="gmail_quote" style="margin:0">q</blockquote><pre>x  y</pre>', '<blockquote>q</blockquote><pre>x  y</pre>'],
    ['<ul><li>1</li></ul><ol><li>2</li></ol>', '<ul><li>1</li></ul><ol><li>2</li></ol>'],
    ['<span style="x">t</span><font color="red">f</font><h1>h</h1><table><tr><td>c</td></tr></table>', 'tfhc'],
    ['a<br>b<br/>c', 'a<br>b<br>c'],
    ['<img src="https://t.example/p.png" alt="写真 <1> & &quot;2&quot;">', '写真 &lt;1&gt; &amp; &quot;2&quot;'],
    ['5 > 3 & "q" < 4', '5 &gt; 3 &amp; &quot;q&quot; &lt; 4'],
    ['<!-- comment -->x<hr>y', 'xy'],
    ['', ''],
  ];
  for (const [input, want] of cases) assert.deepEqual(await sanitize(input), { html: want, limited: false }, input);
});

test('dropped elements take their whole content with them', async () => {
  for (const tag of ['script', 'style', 'template', 'iframe', 'object', 'noscript', 'form', 'button']) {
    assert.equal((await sanitize(`a<${tag}>secret<b>x</b></${tag}>b`)).html, 'ab', tag);
  }
  const voids = ['<embed src="x">', '<link rel="stylesheet" href="x">', '<meta http-equiv="refresh" content="0">', '<base href="https://x/">', '<input value="secret">'];
  for (const v of voids) assert.equal((await sanitize(`a${v}b`)).html, 'ab', v);
  assert.equal((await sanitize('a<svg><a href="https://x.example/"><text>in svg</text></a></svg>b')).html, 'ab');
  assert.equal((await sanitize('a<math><mi>secret</mi><mtext>m</mtext></math>b')).html, 'ab');
  assert.equal((await sanitize('<head><title>t</title></head>x')).html, 'tx');
});

test('link addresses: only absolute https, http and mailto, normalised and escaped', async () => {
  const cases = [
    ['<a href="https://example.com/a b" target="_blank" title="t">x</a>', '<a href="https://example.com/a%20b">x</a>'],
    ['<a href="HTTP://Example.COM">x</a>', '<a href="http://example.com/">x</a>'],
    ['<a href="mailto:a@x.com?subject=&quot;hi&quot;">x</a>', '<a href="mailto:a@x.com?subject=%22hi%22">x</a>'],
    ['<a href="https://x.example/?q=&quot;&amp;">x</a>', '<a href="https://x.example/?q=%22&amp;">x</a>'],
    ['<a href="javascript:alert(1)">x</a>', '<a>x</a>'],
    ['<a href="relative/page.html">x</a>', '<a>x</a>'],
    ['<a href="data:text/html,hi">x</a>', '<a>x</a>'],
    ['<a href="file:///etc/passwd">x</a>', '<a>x</a>'],
    ['<a>x</a>', '<a>x</a>'],
  ];
  for (const [input, want] of cases) assert.equal((await sanitize(input)).html, want, input);
});

test('node, depth and length limits give the notice', async () => {
  const r = await page.evaluate(() => {
    const s = window.qy.sanitizeEditorHtml;
    const nest = (n) => '<div>'.repeat(n) + 'x' + '</div>'.repeat(n);
    return {
      nodes20000: s('<br>'.repeat(20000)).limited,
      nodes20001: s('<br>'.repeat(20001)),
      depth64: s(nest(64)).limited,
      depth65: s(nest(65)),
      chars: s('a'.repeat(2097152)).html.length,
      chars1: s('a'.repeat(2097153)),
      grows: s('&'.repeat(600000)),
      text20001: s('<br>'.repeat(20001), 'text'),
    };
  });
  assert.equal(r.nodes20000, false);
  assert.deepEqual(r.nodes20001, { html: NOTICE, limited: true });
  assert.equal(r.depth64, false);
  assert.deepEqual(r.depth65, { html: NOTICE, limited: true });
  assert.equal(r.chars, 2097152);
  assert.deepEqual(r.chars1, { html: NOTICE, limited: true });
  assert.deepEqual(r.grows, { html: NOTICE, limited: true }, 'output past the limit');
  assert.deepEqual(r.text20001, { html: NOTICE, limited: true });
});

test('text mode: line breaks around blocks, tabs after cells, alt texts, raw text', async () => {
  const cases = [
    ['<p>a</p><p>b</p>', '\na\n\nb\n'],
    ['a<br>b', 'a\nb'],
    ['<table><tr><td>1</td><th>2</th></tr></table>', '\n1\t2\t\n'],
    ['<h2>T</h2><section>s</section><article>r</article>', '\nT\n\ns\n\nr\n'],
    ['<img alt="絵">&amp;<b>&lt;x&gt;</b>', '絵&<x>'],
    ['<script>x</script><style>y</style>z', 'z'],
  ];
  for (const [input, want] of cases) assert.equal((await sanitize(input, 'text')).html, want, input);
});

test('the frame document: links rewritten to data-mail-link', async () => {
  const out = await page.evaluate(() => window.qy.frameDocument(
    '<!doctype html><html><head><title>t</title></head><body><a href="https://x.example/" target="_blank">x</a><a name="n">n</a><a href="#sec">s</a></body></html>'));
  assert.match(out, /^<!doctype html><html>/);
  assert.equal(out.includes('href='), false);
  assert.equal(out.includes('target='), false);
  // The page's own targets over the links take the focus, not the links.
  assert.equal(out.includes('tabindex'), false);
  assert.match(out, /<a data-mail-link="https:\/\/x\.example\/" title="https:\/\/x\.example\/" role="link">x<\/a>/);
  assert.match(out, /<a name="n">n<\/a>/);
  assert.match(out, /<a data-mail-link="#sec" title="#sec" role="link">s<\/a>/);
});

test('the body frame: sandbox, height limits, link activations, no script', async () => {
  const r = await page.evaluate(async () => {
    const host = document.getElementById('host');
    const run = (html) => new Promise((resolve) => {
      const frame = document.createElement('iframe');
      frame.setAttribute('sandbox', 'allow-same-origin');
      host.append(frame);
      const links = [];
      let height = 0;
      let boxes = [];
      const done = () => resolve({ frame, links, height, boxes, stop });
      const stop = window.qy.mountFrame(frame, html, {
        onHeight: (h) => { height = h; },
        onLinks: (b) => { boxes = b; },
        onLink: (a) => links.push(a),
        onUnreachable: () => links.push('unreachable'),
      });
      // Registered after mountFrame's own, so its first measure has run.
      frame.addEventListener('load', done);
    });
    const small = await run('<!doctype html><html><body style="margin:0"><div style="height:10px"></div></body></html>');
    const big = await run('<!doctype html><html><body style="margin:0"><div style="height:200000px"></div></body></html>');
    const linked = await run('<!doctype html><html><body><a href="https://x.example/p"><b id="inner">go</b></a>' +
      '<script>parent.__pwned = 1</script><img src="x" onerror="parent.__pwned = 2"></body></html>');
    const wrapped = await run('<!doctype html><html><body><p style="width:3em"><a href="https://y.example/">one two three four</a>' +
      ' <a href="https://z.example/"><img alt="地図" width="20" height="20"></a></p></body></html>');
    const doc = linked.frame.contentDocument;
    const click = new MouseEvent('click', { bubbles: true, cancelable: true });
    doc.getElementById('inner').dispatchEvent(click);
    doc.getElementById('inner').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
    doc.getElementById('inner').dispatchEvent(new KeyboardEvent('keydown', { key: 'a', bubbles: true, cancelable: true }));
    doc.getElementById('inner').dispatchEvent(new MouseEvent('auxclick', { button: 1, bubbles: true, cancelable: true }));
    // The image has failed (its onerror would have run by then), if it is there at all.
    const img = doc.querySelector('img');
    if (img && !img.complete) await new Promise((res) => { img.addEventListener('error', res); img.addEventListener('load', res); });
    return {
      small: small.height, big: big.height, links: linked.links, prevented: click.defaultPrevented,
      boxes: linked.boxes.map((b) => ({ address: b.address, sized: b.width > 0 && b.height > 0, first: b.first, label: b.label })),
      wrapped: wrapped.boxes.map((b) => ({ address: b.address, first: b.first, label: b.label })),
      pwned: window.__pwned ?? null, sandbox: linked.frame.getAttribute('sandbox'),
    };
  });
  assert.equal(r.small, 96);
  assert.equal(r.big, 100000);
  assert.deepEqual(r.links, ['https://x.example/p', 'https://x.example/p', 'https://x.example/p']);
  assert.equal(r.prevented, true);
  // The page's own click target over the one link.
  assert.deepEqual(r.boxes, [{ address: 'https://x.example/p', sized: true, first: true, label: 'go' }]);
  // A link over several lines: one box per line, the first one named for the keyboard; an image link by its alt.
  const y = r.wrapped.filter((b) => b.address === 'https://y.example/');
  assert.ok(y.length >= 2, JSON.stringify(r.wrapped));
  assert.deepEqual(y.map((b) => [b.first, b.label]), y.map((_, i) => (i === 0 ? [true, 'one two three four'] : [false, ''])));
  assert.deepEqual(r.wrapped.filter((b) => b.address === 'https://z.example/' && b.first).map((b) => b.label), ['地図']);
  assert.equal(r.pwned, null, 'no script of the mail ran');
  assert.equal(r.sandbox, 'allow-same-origin');
});

test('the editor refuses a change past the limits and keeps the last accepted content', async () => {
  const r = await page.evaluate(() => {
    const el = document.createElement('div');
    el.contentEditable = 'true';
    document.body.append(el);
    window.qy.writeEditor(el, '<p>typed</p>');
    const first = window.qy.acceptEdit(el);
    el.focus();
    const range = document.createRange();
    range.selectNodeContents(el);
    range.collapse(false);
    getSelection().removeAllRanges();
    getSelection().addRange(range);
    window.qy.insertPlainText(el, Array.from({ length: 20001 }, (_, i) => `line ${i}`).join('\n'));
    const second = window.qy.acceptEdit(el);
    window.qy.writeEditor(el, first);
    return { first, second, restored: window.qy.acceptEdit(el) };
  });
  assert.equal(r.first, '<p>typed</p>');
  assert.equal(r.second, null);
  assert.equal(r.restored, '<p>typed</p>');
});

test('a new composer focuses To, an addressed reply focuses the body', async () => {
  const focused = async (to, html) => {
    // Focus left by an earlier test would satisfy the wait below at once.
    await page.evaluate(([t, b]) => { document.activeElement?.blur(); window.qy.mountComposer(t, b); }, [to, html]);
    await page.waitForFunction(() => document.activeElement && document.activeElement !== document.body);
    return page.evaluate(() => document.activeElement.getAttribute('aria-label'));
  };
  assert.equal(await focused([], ''), 'To');
  assert.equal(await focused([{ name: 'A', email: 'a@x.com' }], '<br><div>On …</div>'), '本文');
});

test('pasted text keeps its line breaks, at the caret or at the end', async () => {
  const r = await page.evaluate(() => {
    const el = document.createElement('div');
    el.contentEditable = 'true';
    document.body.append(el);
    window.qy.writeEditor(el, 'ab');
    getSelection().removeAllRanges();
    window.qy.insertPlainText(el, 'x\r\ny\n<b>z</b>');
    const atEnd = window.qy.acceptEdit(el);
    window.qy.writeEditor(el, 'ab');
    el.focus();
    const range = document.createRange();
    range.setStart(el.firstChild, 1);
    range.collapse(true);
    getSelection().removeAllRanges();
    getSelection().addRange(range);
    window.qy.insertPlainText(el, '1\r2');
    const atCaret = window.qy.acceptEdit(el);
    el.remove();
    return { atEnd, atCaret };
  });
  assert.equal(r.atEnd, 'abx<br>y<br>&lt;b&gt;z&lt;/b&gt;');
  assert.equal(r.atCaret, 'a1<br>2b');
});

test('a column renders again only for what it shows: the undo bar leaves them all, the reader\'s loads the list, the list\'s rows the reader', async () => {
  const counts = await page.evaluate(() => {
    const { p, renders } = window.qy.mountMailbox();
    const row = (id, i) => ({ id, snippet: `snippet ${id}`, subject: `subject ${id}`, lastMessageAt: 1e12 - i, messageCount: 1,
      isUnread: false, isStarred: false, hasAttachment: false, participants: [{ name: 'A', email: 'a@x.com' }], labels: ['INBOX'] });
    p.accounts.started([{ email: 'me@x.com', display_name: null, is_active: true, unread: 0 }], 'me@x.com');
    p.list.shown({ labels: [{ id: 'INBOX', name: 'INBOX', type: 'system', messagesUnread: 0 }], threads: ['t1', 't2', 't3'].map(row), cursor: null, phase: 'idle' });
    const seen = {};
    const step = (name, change) => {
      const before = { ...renders };
      change();
      seen[name] = Object.fromEntries(Object.keys(renders).map((k) => [k, renders[k] - before[k]]));
    };
    step('undo bar shown', () => p.status.showBar({ kind: 'undo', seq: 1, account: 'me@x.com', opId: 1, text: '1 件をアーカイブしました', sendDraft: null, threads: ['t1'] }));
    step('undo bar gone', () => p.status.removeBar());
    step('banner', () => p.status.showBanner('x'));
    step('row selected', () => p.selection.select('t2'));
    step('reader opening', () => p.reader.opening());
    step('reader loaded', () => p.reader.loaded({ id: 't2', subject: 'subject t2', labels: ['INBOX'], messages: [], needsRemoteContent: false },
      { account: 'me@x.com', threadId: 't2' }));
    step('a row left', () => p.list.left(new Set(['t1'])));
    return { seen, rows: document.querySelectorAll('.mb-row').length };
  });
  const none = { list: 0, sidebar: 0, reader: 0 };
  assert.deepEqual(counts.seen['undo bar shown'], none);
  assert.deepEqual(counts.seen['undo bar gone'], none);
  assert.deepEqual(counts.seen.banner, none);
  assert.deepEqual(counts.seen['row selected'], { list: 1, sidebar: 0, reader: 0 });
  assert.deepEqual(counts.seen['reader opening'], { list: 0, sidebar: 0, reader: 1 });
  assert.deepEqual(counts.seen['reader loaded'], { list: 0, sidebar: 0, reader: 1 });
  assert.deepEqual(counts.seen['a row left'], { list: 1, sidebar: 0, reader: 0 });
  assert.equal(counts.rows, 2);
});
