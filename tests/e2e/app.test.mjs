// The whole application as a user meets it: quillory-demo against the fake
// Google service (its own process, seeded with the mail under mail/), signed
// in through the demo's own fetch of the consent page, then reading, an
// archive undone, a send, the dark theme, a quit by SIGTERM and a second
// launch signed in from the keyring. A screenshot after every step goes to
// build/test-artifacts/e2e/ and is checked not blank.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { App, BUILD, Fake, storeCount, until } from './harness.mjs';
import { Key } from './webdriver.mjs';

const ARTIFACTS = join(BUILD, 'test-artifacts/e2e');
const MAIL = join(import.meta.dirname, 'mail');
// Whether the build has the background workers that deliver queued
// operations (CMake tells; by hand they are assumed).
const OUTBOX = process.env.QUILLORY_E2E_OUTBOX !== '0';

// Saves the view as NN-name.png and fails when it is one flat colour (or
// nearly): a blank paint, the pitfall of the first frames under Xvfb.
let shot = 0;
async function screenshot(app, name) {
  process.stderr.write(`e2e_app: ${name}\n`);
  const png = await app.screenshot();
  const file = join(ARTIFACTS, `${String(++shot).padStart(2, '0')}-${name}.png`);
  writeFileSync(file, png);
  const [colours, deviation] = execFileSync('identify', ['-format', '%k %[fx:standard_deviation]', file], { encoding: 'utf8' })
    .trim().split(' ').map(Number);
  assert.ok(colours >= 16 && deviation > 0.01, `${file} looks blank (${colours} colours, deviation ${deviation})`);
}

// The element a script answers (null while there is none), polled.
const element = (app, what, script, args = []) =>
  until(what, () => app.driver.execute(script, args));

const rowBody = (app, subject) => element(app, `the row "${subject}"`,
  `return [...document.querySelectorAll('.mb-row')]
     .find((r) => r.querySelector('.mb-subject')?.textContent === arguments[0])?.querySelector('.mb-row-body') ?? null;`,
  [subject]);

const rowSubjects = (app) => app.driver.execute(
  `return [...document.querySelectorAll('.mb-row .mb-subject')].map((e) => e.textContent);`);

// The status bar lives for the undo window only, and a poll under load can
// come after it is gone: the page itself keeps every text the bar shows
// (window.__bars), and with `undo` it presses "元に戻す" of the bar showing
// that text the moment the row `gone` has left the list, inside the window,
// keeping the rows of that moment (window.__undone).
const watchBar = (app, undo = null, gone = null) => app.driver.execute(
  `window.__barWatch?.disconnect();
   window.__bars = [];
   window.__undone = null;
   const [undo, gone] = arguments;
   const look = () => {
     const text = document.querySelector('.shell-bar-text')?.textContent ?? null;
     if (text !== null && window.__bars.at(-1) !== text) window.__bars.push(text);
     if (undo === null || text !== undo || window.__undone !== null) return;
     const rows = [...document.querySelectorAll('.mb-row .mb-subject')].map((e) => e.textContent);
     if (rows.includes(gone)) return;
     const button = [...document.querySelectorAll('.shell-bar button')].find((b) => b.textContent === '元に戻す' && !b.disabled);
     if (!button) return;
     window.__undone = { rows };
     button.click();
   };
   window.__barWatch = new MutationObserver(look);
   window.__barWatch.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
   look();`, [undo, gone]);

const barsShown = (app) => app.driver.execute('return window.__bars ?? [];');

const button = (app, text, scope = 'document') => element(app, `the button "${text}"`,
  `return [...${scope}.querySelectorAll('button')].find((b) => b.textContent === arguments[0] && !b.disabled) ?? null;`,
  [text]);

// A real click at the point of the frame's link whose address starts with
// `scheme`, once the page's own target for it lies there (before the frame
// has loaded and taken its height the point may hold something else). The
// reader's layout can still move between working out the point and the
// click, which a loaded machine keeps apart for seconds, so capture listeners record what each click really landed on: a
// click that missed the link (in WebKit one inside the frame records nothing,
// as it does nothing) is aimed again, and only while `done` (the click's
// effect) has not shown; a click on the link is never repeated. Answers
// `done`'s value.
async function clickFrameLink(app, scheme, done) {
  const d = app.driver;
  const misses = [];
  while (misses.length < 20) {
    const at = await until(`the ${scheme} link`, () => d.execute(
      `const watch = (doc, selector, attribute) => {
         if (doc.__clickWatch) return;
         doc.__clickWatch = true;
         doc.addEventListener('click', (e) => {
           const t = e.target;
           window.__linkClicks.push(t.closest?.(selector)?.getAttribute(attribute)
             ?? (t.tagName ?? '?') + (t.className ? '.' + String(t.className).split(' ').join('.') : ''));
         }, true);
       };
       window.__linkClicks = [];
       watch(document, '.rd-link-hit', 'data-link');
       for (const f of document.querySelectorAll('iframe.rd-frame')) {
         // WebKit runs no listener there, but an engine that does would act on the link.
         if (f.contentDocument) watch(f.contentDocument, '[data-mail-link]', 'data-mail-link');
       }
       for (const f of document.querySelectorAll('iframe.rd-frame')) {
         const a = f.contentDocument?.querySelector('[data-mail-link^="' + arguments[0] + '"]');
         if (!a) continue;
         a.scrollIntoView({ block: 'center' });
         const fr = f.getBoundingClientRect(), r = a.getBoundingClientRect();
         if (r.width <= 0) return null;
         const x = fr.left + r.left + r.width / 2, y = fr.top + r.top + r.height / 2;
         const hit = document.elementFromPoint(x, y);
         return hit?.matches('.rd-link-hit[data-link^="' + arguments[0] + '"]') ? { x, y } : null;
       }
       return null;`, [scheme]));
    await d.clickAt(at.x, at.y);
    // The actions command answers once the page has handled the events it
    // made, so the record is complete here.
    const landed = await d.execute('return window.__linkClicks.slice();');
    if (landed.some((l) => l.startsWith(scheme))) return until(`what the ${scheme} link opens`, done);
    const seen = await done();
    if (seen) return seen;
    misses.push({ at, landed });
    process.stderr.write(`e2e_app: the click at the ${scheme} link missed: ${JSON.stringify({ at, landed })}\n`);
  }
  throw new Error(`every click at the ${scheme} link missed: ${JSON.stringify(misses)}`);
}

const MODIFY = new Set(['threads.modify', 'messages.modify', 'messages.batchModify']);
// Label changes that touch INBOX: an archive. Opening a thread marks it read
// (no undo), and the outbox delivers that on its own time, so those are not counted.
const archives = async (fake) =>
  (await fake.requests()).filter((r) => MODIFY.has(r.operation) && r.body.includes('"INBOX"')).length;
// The queued label changes that touch INBOX, as the outbox holds them.
const QUEUED_ARCHIVES = `SELECT COUNT(*) FROM op_queue WHERE kind = 'modify_thread' AND payload LIKE '%"INBOX"%'`;

// Decodes RFC 2047 words (UTF-8, B or Q) of one header; adjacent words join.
function decodeWords(value) {
  return value.replace(/(=\?UTF-8\?([BQ])\?([^?]*)\?=\s*)+/gi, (run) => {
    const bytes = [];
    for (const [, enc, text] of run.matchAll(/=\?UTF-8\?([BQ])\?([^?]*)\?=/gi)) {
      if (enc.toUpperCase() === 'B') bytes.push(...Buffer.from(text, 'base64'));
      else bytes.push(...Buffer.from(text.replace(/_/g, ' ').replace(/=([0-9A-F]{2})/gi, (_, h) => String.fromCharCode(parseInt(h, 16))), 'latin1'));
    }
    return Buffer.from(bytes).toString('utf8');
  });
}

function header(raw, name) {
  const head = raw.split(/\r?\n\r?\n/, 1)[0].replace(/\r?\n[ \t]+/g, ' ');
  const line = head.split(/\r?\n/).find((l) => l.toLowerCase().startsWith(`${name.toLowerCase()}:`));
  return line === undefined ? undefined : decodeWords(line.slice(name.length + 1).trim());
}

test('the application from sign-in to a second launch', async () => {
  mkdirSync(ARTIFACTS, { recursive: true });
  const fake = await Fake.start({ seed: MAIL });
  const root = mkdtempSync(join(tmpdir(), 'quillory-e2e-app-'));
  let app;
  try {
    app = await App.start({ fake, root, keyring: true, windowState: '{"w":1280,"h":800,"x":0,"y":0,"maximized":false}' });
    const d = app.driver;

    // Boot: no account yet, the sign-in view.
    await button(app, 'Google でログイン');
    await screenshot(app, 'sign-in');

    // Sign-in: the demo fetches the consent page, which redirects to its
    // loopback callback; the first sync fills the inbox.
    await d.click(await button(app, 'Google でログイン'));
    await rowBody(app, '東京オフィスへの地図');
    await rowBody(app, 'Urgent: verify your account');
    await screenshot(app, 'inbox');
    // Latin text in WebKit's face for the page font: narrow and wide letters differ.
    const widths = await d.execute(
      `const el = document.querySelector('.mb-email');
       const probe = (text) => {
         const s = document.createElement('span');
         s.style.font = getComputedStyle(el).font;
         s.style.whiteSpace = 'pre';
         s.textContent = text;
         el.append(s);
         const w = s.getBoundingClientRect().width;
         s.remove();
         return w;
       };
       return { narrow: probe('iiiiiiiiii'), wide: probe('MMMMMMMMMM') };`);
    assert.ok(widths.narrow < widths.wide * 0.6, `a fixed-width face: ${JSON.stringify(widths)}`);

    // The inline image of the Japanese thread loads inside the frame.
    await d.click(await rowBody(app, '東京オフィスへの地図'));
    const image = await until('the inline image', () => d.execute(
      `for (const f of document.querySelectorAll('iframe.rd-frame')) {
         const img = f.contentDocument?.querySelector('img');
         if (img && img.complete && img.naturalWidth > 0)
           return { width: img.naturalWidth, src: img.getAttribute('src'), sandbox: f.getAttribute('sandbox') };
       }
       return null;`));
    assert.equal(image.width, 32);
    assert.match(image.src, /^mail-cid:/);
    assert.equal(image.sandbox, 'allow-same-origin');
    await screenshot(app, 'inline-image');
    // Its frame is as tall as its content: the paragraphs' margins and the image inside.
    const fit = await until('the map body unclipped', () => d.execute(
      `for (const f of document.querySelectorAll('iframe.rd-frame')) {
         const doc = f.contentDocument;
         if (!doc?.querySelector('img')) continue;
         const last = doc.body.lastElementChild;
         const need = last.getBoundingClientRect().bottom + parseFloat(doc.defaultView.getComputedStyle(last).marginBottom);
         const frame = f.getBoundingClientRect().height;
         return frame >= need - 0.5 ? { frame, need } : null;
       }
       return null;`));
    assert.ok(fit.need > 96, `the map body needs ${fit.need} px`);

    // A real click on a mailto link inside the frame opens the composer
    // (the subject came as encoded words).
    await d.click(await rowBody(app, 'リンクのご案内'));
    await clickFrameLink(app, 'mailto:', () => d.execute(`return document.querySelector('.cp-panel') !== null;`));
    const chips = await until('the composer from the link', () => d.execute(
      `const p = document.querySelector('.cp-panel');
       return p ? { chips: [...p.querySelectorAll('.cp-chip')].map((c) => c.textContent), subject: p.querySelector('.cp-subject').value } : null;`));
    assert.deepEqual(chips, { chips: ['carol@example.org×'], subject: '質問' });
    await screenshot(app, 'mailto-composer');
    await d.keys([Key.Escape]);
    await until('the composer closed', () => d.execute(`return document.querySelector('.cp-panel') === null;`));
    // Enter on the link's focused target opens it as the click did; the
    // frame's own links take no focus (their key presses never reach the page).
    const focusable = await d.execute(
      `const hit = document.querySelector('.rd-link-hit[role="link"][data-link^="mailto:"]');
       hit.focus();
       return { focused: document.activeElement === hit,
                inFrame: [...document.querySelectorAll('iframe.rd-frame')]
                  .map((f) => f.contentDocument?.querySelectorAll('[tabindex]').length ?? 0).reduce((a, b) => a + b, 0) };`);
    assert.deepEqual(focusable, { focused: true, inFrame: 0 });
    await d.keys([Key.Enter]);
    const keyed = await until('the composer from Enter on the link', () => d.execute(
      `const p = document.querySelector('.cp-panel');
       return p ? { chips: [...p.querySelectorAll('.cp-chip')].map((c) => c.textContent), subject: p.querySelector('.cp-subject').value } : null;`));
    assert.deepEqual(keyed, { chips: ['carol@example.org×'], subject: '質問' });
    await d.keys([Key.Escape]);
    await until('the composer closed again', () => d.execute(`return document.querySelector('.cp-panel') === null;`));
    // A real click on the https link goes to the opener (kept by the demo
    // under automation, not launched), and nothing else is opened.
    assert.deepEqual(JSON.parse(await app.hook({ op: 'opened' })), []);
    await clickFrameLink(app, 'https:', async () => JSON.parse(await app.hook({ op: 'opened' })).length > 0);
    const opened = await until('the opened URL', async () => {
      const urls = JSON.parse(await app.hook({ op: 'opened' }));
      return urls.length > 0 ? urls : null;
    });
    assert.deepEqual(opened, ['https://docs.example.org/minutes']);
    assert.equal(await d.execute(`return document.querySelector('.cp-panel') === null;`), true);

    // The hostile message: nothing of it runs, in the page or its frame.
    await d.click(await rowBody(app, 'Urgent: verify your account'));
    await until('the hostile body', () => d.execute(
      `return [...document.querySelectorAll('iframe.rd-frame')]
         .some((f) => f.contentDocument?.body?.textContent.includes('Please verify your account.'));`));
    const ran = await d.execute(
      `const frames = [...document.querySelectorAll('iframe.rd-frame')];
       return { page: window.__hostile ?? null, frames: frames.map((f) => f.contentWindow.__hostile ?? null),
                sandbox: frames.map((f) => f.getAttribute('sandbox')), url: location.href,
                nested: frames.map((f) => f.contentDocument.querySelectorAll('script, iframe, object, embed, form').length) };`);
    assert.equal(ran.page, null);
    assert.deepEqual(ran.frames, ran.frames.map(() => null));
    assert.deepEqual(ran.sandbox, ran.sandbox.map(() => 'allow-same-origin'));
    assert.deepEqual(ran.nested, ran.nested.map(() => 0));
    await screenshot(app, 'hostile');

    // "e" archives the open thread; "元に戻す" brings it back and nothing
    // reaches Gmail after the undo window.
    const before = await archives(fake);
    await d.click(await rowBody(app, 'Urgent: verify your account'));
    await watchBar(app, '1 件をアーカイブしました', 'Urgent: verify your account');
    await d.keys(['e']);
    const undone = await until('the archive bar with the row gone, undone', () => d.execute('return window.__undone;'));
    assert.ok(!undone.rows.includes('Urgent: verify your account'));
    await until('the row back', async () => (await rowSubjects(app)).includes('Urgent: verify your account'));
    await screenshot(app, 'undone');
    // A queued archive leaves the queue only by its undo or once Gmail has
    // answered it (the fake logs a request before answering): with none
    // left, every archive that will ever reach the fake already has.
    await until('no archive left in the queue', () => storeCount(app, QUEUED_ARCHIVES) === 0);
    assert.equal(await archives(fake), before, 'no archive reached the fake');

    // "c", a recipient, a Japanese subject and body, Ctrl+Enter.
    const subject = '来週の会議について';
    const to = 'kenji@example.jp';
    await d.execute('document.activeElement?.blur();');
    await d.keys(['c']);
    const toField = await element(app, 'the To field', `return document.querySelector('.cp-panel .cp-input') ?? null;`);
    await d.sendKeys(toField, to);
    await d.sendKeys(await element(app, 'the subject', `return document.querySelector('.cp-panel .cp-subject');`), subject);
    const editor = await element(app, 'the editor', `return document.querySelector('.cp-panel .cp-editor');`);
    await d.click(editor);
    await d.sendKeys(editor, '資料は金曜日までにお送りします。');
    await screenshot(app, 'composing');
    await watchBar(app);
    await d.keys([Key.Control, Key.Enter]);
    await until('the send bar', async () => (await barsShown(app)).includes('送信しました'));
    await screenshot(app, 'sent');
    const withSubjectAndRecipient = async () => (await fake.messages()).filter((m) =>
      header(m.raw, 'Subject') === subject && (header(m.raw, 'To') ?? '').includes(to));
    // The draft worker may upload the message while it is typed, so a new
    // message at the fake is not yet the send. The send's row is reconciled
    // last, after the message went out and the draft's copy was deleted at
    // Gmail: from then on the fake holds what the send leaves.
    if (OUTBOX) await until('the send to reach the fake', async () => {
      if (storeCount(app, "SELECT COUNT(*) FROM op_queue WHERE kind = 'send_mail' AND dispatch_state = 'reconciled'") !== 1)
        return false;
      const found = await withSubjectAndRecipient();
      return found.some((m) => m.labels.includes('SENT')) && found.every((m) => m.labels.includes('SENT'));
    }, { limitMs: 120_000 });
    const matching = await withSubjectAndRecipient();
    if (OUTBOX) {
      assert.equal(matching.length, 1, 'exactly one message with the subject and recipient');
      assert.ok(matching[0].labels.includes('SENT'));
    } else {
      assert.equal(matching.length, 0);
      process.stderr.write('e2e_app: no background workers in this build: the send stays queued, its delivery is not checked\n');
    }

    // Ctrl+, then "テーマ" "ダーク": the root turns dark at once.
    await d.execute('document.activeElement?.blur();');
    await d.keys([Key.Control, ',']);
    const option = await element(app, 'the dark option',
      `const label = [...document.querySelectorAll('dialog.st-dialog label')].find((l) => l.textContent.startsWith('テーマ'));
       const select = label?.querySelector('select');
       return select && !select.disabled ? select.querySelector('option[value="dark"]') : null;`);
    await d.click(option);
    await until('the dark theme', () => d.execute(`return document.documentElement.classList.contains('theme-dark');`));
    await screenshot(app, 'dark-settings');

    // "ログイン時に起動" writes the XDG autostart entry, and takes it away.
    const autostart = join(app.env.XDG_CONFIG_HOME, 'autostart/app.quillory.Quillory.Demo.desktop');
    const startBox = () => element(app, 'the start-at-login box',
      `const label = [...document.querySelectorAll('dialog.st-dialog label')].find((l) => l.textContent === 'ログイン時に起動');
       const box = label?.querySelector('input[type="checkbox"]');
       return box && !box.disabled ? box : null;`);
    await d.click(await startBox());
    await until('the autostart entry', () => existsSync(autostart));
    assert.match(readFileSync(autostart, 'utf8'), /^Exec=.*quillory-demo/m);
    await until('the box on', async () => d.execute('return arguments[0].checked;', [await startBox()]));
    await d.click(await startBox());
    await until('the autostart entry gone', () => !existsSync(autostart));
    await until('the box off', async () => !(await d.execute('return arguments[0].checked;', [await startBox()])));
    await d.keys([Key.Escape]);
    await until('the dialog closed', () => d.execute(`return document.querySelector('dialog.st-dialog') === null;`));
    await screenshot(app, 'dark-inbox');

    // Quit by SIGTERM: the page hears "draft-flush" true and answers with
    // app_finish_exit, held here until seen; then the process ends with 0.
    await d.execute(
      `window.__seen = [];
       const event = window.__quillory_event;
       window.__quillory_event = (name, payload) => {
         // Background passes may report the network meanwhile; only the exit's own steps count.
         if (name === 'draft-flush') window.__seen.push(name + ' ' + payload);
         return event(name, payload);
       };
       const ipc = window.webkit.messageHandlers.ipc;
       const post = ipc.postMessage.bind(ipc);
       ipc.postMessage = (body) => {
         const cmd = JSON.parse(body).cmd;
         if (cmd !== 'app_finish_exit') return post(body);
         window.__seen.push(cmd);
         return new Promise((resolve) => { window.__release = () => resolve(post(body)); });
       };`);
    process.kill(app.pid, 'SIGTERM');
    const seen = await until('the exit request', async () => {
      const s = await d.execute('return window.__seen;');
      return s.includes('app_finish_exit') ? s : null;
    });
    assert.deepEqual(seen, ['draft-flush true', 'app_finish_exit']);
    await screenshot(app, 'quitting');
    await d.execute('window.__release();').catch(() => {});
    assert.deepEqual(await app.exit(), { code: 0, signal: null });
    await app.stop();
    app = null;

    // A second launch: the session comes from the keyring, the inbox shows
    // without the sign-in view, still dark.
    const requestsBefore = (await fake.requests()).length;
    app = await App.start({ fake, root, keyring: true });
    await rowBody(app, '東京オフィスへの地図');
    const again = await app.driver.execute(
      `return { signIn: document.querySelector('.ac-signin') !== null,
                dark: document.documentElement.classList.contains('theme-dark') };`);
    assert.deepEqual(again, { signIn: false, dark: true });
    assert.ok((await fake.requests()).slice(requestsBefore).every((r) => r.account === 'user@example.com'),
      'the stored session is accepted by the fake');
    await screenshot(app, 'second-launch');
  } finally {
    await app?.stop();
    await fake.stop();
    rmSync(root, { recursive: true, force: true });
  }
});
