// A new user's first day on the demo: a mailbox that is trashed into,
// drafted in and written from, read back at the fake, and a second run of
// the demo that stays signed in.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { App, Fake, rowSubjects, signInButton, storeCount, until } from './harness.mjs';



const labelButton = (app, name) => until(`the label "${name}"`, () => app.driver.execute(
  `return [...document.querySelectorAll('.mb-label')].find((b) => b.querySelector('.mb-label-name')?.textContent === arguments[0]) ?? null;`,
  [name]));

const buttonIn = (app, scope, text) => until(`the button "${text}"`, () => app.driver.execute(
  `return [...document.querySelectorAll(arguments[0] + ' button')].find((b) => b.textContent === arguments[1] && !b.disabled) ?? null;`,
  [scope, text]));

const rowOf = (app, subject) => until(`the row "${subject}"`, () => app.driver.execute(
  `return [...document.querySelectorAll('.mb-row')]
     .find((r) => r.querySelector('.mb-subject')?.textContent === arguments[0])?.querySelector('.mb-row-body') ?? null;`,
  [subject]));

// The subject of a fake message's RFC 822 text (ASCII subjects only).
const subjectOf = (raw) => /^Subject: (.*)$/m.exec(raw.split(/\r?\n\r?\n/, 1)[0])?.[1]?.trim();

// From now on, the page's reads of the label's thread list: each is done
// once its answer was handled and two frames were drawn after it.
const watchListReads = (app, label) => app.driver.execute(
  `const ipc = window.webkit.messageHandlers.ipc;
   if (!window.__listReads) {
     const post = ipc.postMessage.bind(ipc);
     const frame = () => new Promise((r) => requestAnimationFrame(r));
     ipc.postMessage = (body) => {
       const answer = post(body);
       const { cmd, args } = JSON.parse(body);
       const w = window.__listReads;
       if (cmd === 'threads_list' && args?.labelId === w.label) {
         const read = { done: false };
         w.reads.push(read);
         const done = () => frame().then(frame).then(() => { read.done = true; });
         answer.then(done, done);
       }
       return answer;
     };
   }
   window.__listReads = { label: arguments[0], reads: [] };`, [label]);

// Until every read since watchListReads is shown (and there was one).
const listReadsShown = (app) => until('the list read and shown', () => app.driver.execute(
  'const r = window.__listReads.reads; return r.length > 0 && r.every((x) => x.done);'));

test('trash, a draft and a two-line send on the demo, read back at the fake', async () => {
  const fake = await Fake.start({ generate: 12 });
  const app = await App.start({ fake, keyring: true });
  try {
    const d = app.driver;
    const account = 'user@example.com';
    await d.click(await signInButton(app));
    const sync = async () => {
      const r = await app.invoke('sync_now', { account });
      assert.ok(r.ok !== false, JSON.stringify(r));
    };

    // Trash: the thread leaves the inbox, reaches Gmail's trash and does
    // not come back with the next synchronisation.
    const subject = 'Trip to Lisbon, 11';
    await d.click(await rowOf(app, subject));
    await d.click(await buttonIn(app, '.rd-root', 'ゴミ箱に移動'));
    await until('the row to go', async () => !(await rowSubjects(app)).includes(subject));
    await until('the trash at the fake', async () => {
      const thread = (await fake.messages()).filter((m) => subjectOf(m.raw)?.endsWith(subject));
      return thread.length > 0 && thread.every((m) => m.labels.includes('TRASH'));
    });
    await sync();
    await d.click(await labelButton(app, 'ゴミ箱'));
    await rowOf(app, subject);
    await d.click(await labelButton(app, '受信トレイ'));
    await rowOf(app, 'Thread 6');
    assert.ok(!(await rowSubjects(app)).includes(subject), 'the trashed thread is back in the inbox');

    // A draft: uploaded to Gmail, synchronised back, listed once.
    await d.execute('document.activeElement?.blur();');
    await d.keys(['c']);
    const draftSubject = 'Draft listed once';
    await d.sendKeys(await until('the subject', () => d.execute(`return document.querySelector('.cp-panel .cp-subject');`)), draftSubject);
    await d.click(await buttonIn(app, '.cp-panel', '閉じる'));
    await until('the draft at the fake', async () => (await fake.messages())
      .some((m) => subjectOf(m.raw) === draftSubject && m.labels.includes('DRAFT')));
    await sync();
    await d.click(await labelButton(app, '下書き'));
    await until('the drafts view', () => d.execute(`return document.querySelector('.mb-drafts') !== null;`));
    await until('the synchronised draft thread', () => storeCount(app,
      `SELECT COUNT(*) FROM messages WHERE subject = '${draftSubject}'`) >= 1);
    await d.click(await labelButton(app, '受信トレイ'));
    // The local drafts show before the label's rows are read: count once
    // the read made after the synchronisation is shown.
    await watchListReads(app, 'DRAFT');
    await d.click(await labelButton(app, '下書き'));
    await until('the drafts view', () => d.execute(`return document.querySelector('.mb-drafts') !== null;`));
    await listReadsShown(app);
    const shown = await d.execute(
      `return [...document.querySelectorAll('.mb-draft .mb-subject, .mb-row .mb-subject')].filter((e) => e.textContent === arguments[0]).length;`,
      [draftSubject]);
    assert.equal(shown, 1, 'the draft is listed once');

    // Two lines typed, both arrive in the plain text.
    await d.execute('document.activeElement?.blur();');
    await d.keys(['c']);
    const sendSubject = 'Two lines';
    await d.sendKeys(await until('the To field', () => d.execute(`return document.querySelector('.cp-panel .cp-input');`)), 'hanako@example.jp');
    await d.sendKeys(await until('the subject', () => d.execute(`return document.querySelector('.cp-panel .cp-subject');`)), sendSubject);
    const editor = await until('the editor', () => d.execute(`return document.querySelector('.cp-panel .cp-editor');`));
    await d.click(editor);
    await d.sendKeys(editor, 'Hello Hanako,\uE007this is a test body.');
    await d.keys(['\uE009', '\uE007']);
    const sent = await until('the send at the fake', async () => (await fake.messages())
      .find((m) => subjectOf(m.raw) === sendSubject && m.labels.includes('SENT')));
    assert.match(sent.raw, /text\/plain[\s\S]*?\r?\n\r?\nHello Hanako,\r?\nthis is a test body\./);
    // The HTML part keeps the editor's paragraphs.
    assert.match(sent.raw, /text\/html[\s\S]*Hello Hanako,(<\/div>|<\/p>)?<(div|p|br)>this is a test body\./);
  } finally {
    await app.stop();
    await fake.stop();
  }
});

// Two runs of the demo as run.sh makes them: the fake keeps its state in a
// file, so the second run is signed in from the keyring without a new
// sign-in, its mail (and a trash of the first run) unchanged.
test('a second run of the demo stays signed in', async () => {
  const root = mkdtempSync(join(tmpdir(), 'quillory-e2e-firstday-'));
  const state = join(root, 'fake-google-state.json');
  let fake, app;
  try {
    fake = await Fake.start({ generate: 12, state });
    app = await App.start({ fake, root, keyring: true });
    await app.driver.click(await signInButton(app));
    await rowOf(app, 'Thread 6');
    await app.stop();
    app = null;
    await fake.stop();
    assert.ok(existsSync(state), 'the fake wrote its state');

    fake = await Fake.start({ generate: 12, state });
    const before = (await fake.requests()).length;
    app = await App.start({ fake, root, keyring: true });
    await rowOf(app, 'Thread 6');
    const shown = await app.driver.execute(
      `return { signIn: document.querySelector('.ac-signin') !== null,
                banner: document.querySelector('.shell-banner')?.textContent ?? '' };`);
    assert.deepEqual(shown, { signIn: false, banner: '' });
    await app.invoke('sync_now', { account: 'user@example.com' });
    assert.ok((await fake.requests()).length > before, 'the second run reached the fake');
    assert.doesNotMatch(app.logText(), /invalid_grant/);
  } finally {
    await app?.stop();
    await fake?.stop();
    rmSync(root, { recursive: true, force: true });
  }
});

// The service stops: the first request that cannot reach it (the thread
// opened, or its read mark) brings the offline strip, over the list without
// moving it; a mail sent meanwhile waits in 送信済み.
test('the fake stops: offline at the next request, the list unmoved, a send waiting in 送信済み', async () => {
  const fake = await Fake.start({ generate: 12 });
  const app = await App.start({ fake, keyring: true });
  try {
    const d = app.driver;
    await d.click(await signInButton(app));
    const row = await rowOf(app, 'Thread 6');
    const rowTop = () => d.execute(`return document.querySelector('.mb-row')?.getBoundingClientRect().top ?? null;`);
    const strip = () => d.execute(`return document.querySelector('.shell-offline')?.textContent ?? null;`);
    assert.equal(await strip(), null);
    await fake.stop();
    const before = await rowTop();
    const clicked = Date.now();
    await d.click(row);
    assert.equal(await until('the offline strip', strip), 'オフライン');
    const waited = Date.now() - clicked;
    // How soon is a figure, not a check: the strip follows the first failed
    // request (the command tests see that order), and a loaded machine may
    // take seconds to get there.
    process.stderr.write(`e2e_firstday: the offline strip ${waited} ms after the request\n`);
    assert.equal(await rowTop(), before, 'the strip moved the list');

    // Sent while offline: shown in 送信済み until it leaves.
    await d.execute('document.activeElement?.blur();');
    await d.keys(['c']);
    await d.sendKeys(await until('the To field', () => d.execute(`return document.querySelector('.cp-panel .cp-input');`)), 'hanako@example.jp');
    await d.sendKeys(await until('the subject', () => d.execute(`return document.querySelector('.cp-panel .cp-subject');`)), 'Sent offline');
    await d.keys(['\uE009', '\uE007']);
    await until('the composer gone', () => d.execute(`return document.querySelector('.cp-panel') === null;`));
    await d.click(await labelButton(app, '送信済み'));
    const line = await until('the queued send', () => d.execute(
      `const r = [...document.querySelectorAll('.mb-queued .mb-queued-row')].find((e) => e.querySelector('.mb-subject')?.textContent === 'Sent offline');
       return r ? { to: r.querySelector('.mb-snippet').textContent, state: r.querySelector('.mb-queued-state').textContent } : null;`));
    assert.deepEqual(line, { to: 'hanako@example.jp', state: '送信待ち（オフライン）' });
  } finally {
    await app.stop();
    await fake.stop();
  }
});
