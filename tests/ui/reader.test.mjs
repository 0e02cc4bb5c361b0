// The reader and the composer in Chromium over the real command layer:
// opening threads (stored messages first, bodies as they come), late answers, autosave and flush, closing, sending with
// its undo window, the composer limit, forward clean-up and refused pastes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { barrier, booted, count, pressLink, settled, startPage, until } from './harness.mjs';
import { rfc822 } from './seed.mjs';

const A = 'alice@example.com';
const signedIn = (threads = 3) => async (h) => { await h.signIn(A, threads); };
const banner = (h) => h.page.locator('.shell-banner');
const panels = (h) => h.page.locator('.cp-panel');

/** A signed-in page whose clock stands still until the test moves it. */
async function frozen(t) {
  const h = await startPage(t, { before: signedIn() });
  await booted(h);
  await h.page.clock.pauseAt(new Date());
  return h;
}

async function openRow(h, subject) {
  await h.page.getByText(subject, { exact: true }).first().click();
  await h.page.locator('.rd-subject', { hasText: subject }).waitFor();
}

/** Opens a thread and waits for its last message in full: only then is its reply-to known. */
async function openFetched(h, subject) {
  await openRow(h, subject);
  await h.page.locator('.rd-card').last().locator('iframe[title="メール本文"]').waitFor();
}

async function compose(h) {
  await h.emit('menu-command', 'compose');
  await panels(h).first().waitFor();
  await h.page.clock.runFor(50); // the panel's effects
  return panels(h).last();
}

test('opening an unread thread marks it read without undo, before it loads', async (t) => {
  const h = await startPage(t, { before: signedIn() });
  await booted(h);
  await openRow(h, 'Thread 1');
  const log = (await h.log()).filter((c) => c.cmd === 'thread_mark_read' || c.cmd === 'thread_get');
  assert.equal(log[0].cmd, 'thread_mark_read');
  assert.equal(log[0].args.undoable, false);
  assert.deepEqual(log[0].args.threadIds.length, 1);
  assert.deepEqual(log[1].args, { account: A, threadId: log[0].args.threadIds[0], cacheOnly: true });
  assert.equal(await h.page.locator('.shell-bar').count(), 0);
});

test('an unread thread shows its stored messages while its mark-read is held; its row shows read once the mark answers', async (t) => {
  const h = await startPage(t, { before: signedIn() });
  await booted(h);
  await h.hold('thread_mark_read');
  const row = h.page.locator('.mb-row', { hasText: 'Thread 1' });
  assert.match(await row.getAttribute('class'), /mb-unread/);
  await row.locator('.mb-row-body').click();
  await h.waitHeld('thread_mark_read');
  await h.page.locator('.rd-subject', { hasText: 'Thread 1' }).waitFor();
  await h.page.locator('.rd-card').first().waitFor();
  assert.equal((await h.log('thread_mark_read')).at(-1).answer, null, 'the mark is still held');
  assert.match(await row.getAttribute('class'), /mb-unread/);
  await h.release('thread_mark_read');
  await h.page.locator('.mb-row:not(.mb-unread)', { hasText: 'Thread 1' }).waitFor();
  assert.equal(await h.page.locator('.shell-bar').count(), 0);
  assert.deepEqual(h.errors, []);
});

test('a thread shows its stored messages while the fetch of its bodies from Gmail is held; the bodies follow', async (t) => {
  const h = await startPage(t, { before: signedIn() });
  await booted(h);
  await h.hold('thread_get', { cacheOnly: false });
  await h.page.getByText('Thread 2', { exact: true }).first().click();
  await h.waitHeld('thread_get');
  // Painted from the store while Gmail's answer is held: the subject, the
  // message's card and its stored body (or the note that it is on its way).
  await h.page.locator('.rd-subject', { hasText: 'Thread 2' }).waitFor();
  const gets = await h.log('thread_get');
  assert.deepEqual(gets.map((c) => [c.args.cacheOnly, c.answer !== null]), [[true, true], [false, false]]);
  const [stored] = gets[0].answer.value.messages;
  assert.ok(stored);
  const card = h.page.locator('.rd-card').last();
  if (stored.fetchedFull) await card.locator('iframe[title="メール本文"]').waitFor();
  else await card.getByText('本文を取得しています…').waitFor();
  assert.equal((await h.log('thread_get')).at(-1).answer, null, 'Gmail\'s answer is still held');
  await h.release('thread_get');
  await h.waitFor('thread_get', 2, true);
  await card.locator('iframe[title="メール本文"]').waitFor();
  assert.equal(await h.page.getByText('本文を取得しています…').count(), 0);
  assert.deepEqual(h.errors, []);
});

test('offline, a failing cache-only thread_get is not asked again', async (t) => {
  const h = await startPage(t, { before: signedIn() });
  await booted(h);
  // The outbox reports the network after each pass that reached Gmail (the
  // mark-read of the opening does), which would bring the page back online.
  await h.workers(false);
  await h.emit('net-offline', true);
  await h.page.locator('.shell-offline').waitFor();
  await h.fail('thread_get', 'io: not cached', { match: { cacheOnly: true }, kind: 'io' });
  await h.page.getByText('Thread 2', { exact: true }).first().click();
  await banner(h).filter({ hasText: 'ファイルを読み書きできませんでした。詳細: io: not cached' }).waitFor();
  assert.equal(await count(h, 'thread_get'), 1);
});

test('an answer for B arriving after the user moved from A to C is dropped', async (t) => {
  const h = await startPage(t, { before: signedIn() });
  await booted(h);
  await openRow(h, 'Thread 0');
  // Its refresh from Gmail, if any, answered first: the hold is B's.
  await settled(h);
  const n = await count(h, 'thread_get');
  await h.hold('thread_get');
  await h.page.getByText('Thread 1', { exact: true }).first().click();
  await h.waitHeld('thread_get');
  await openRow(h, 'Thread 2');
  await h.release('thread_get');
  await h.waitFor('thread_get', n + 2, true);
  // B's answer handled by the page, not only delivered.
  await settled(h);
  assert.equal(await h.page.locator('.rd-subject').textContent(), 'Thread 2');
});

test('autosave: two changes 1 s apart give one draft_save 1.5 s after the second', async (t) => {
  const h = await frozen(t);
  const panel = await compose(h);
  const subject = panel.getByRole('textbox', { name: '件名' });
  await subject.fill('a');
  await h.page.clock.runFor(1000);
  await subject.fill('ab');
  await h.page.clock.runFor(1499);
  assert.equal(await count(h, 'draft_save'), 0);
  await h.page.clock.runFor(1);
  await h.waitFor('draft_save', 1, true);
  const saves = await h.log('draft_save');
  assert.equal(saves.length, 1);
  assert.equal(saves[0].args.payload.subject, 'ab');
});

test('closing a composer with a pending change saves it at once', async (t) => {
  const h = await frozen(t);
  const panel = await compose(h);
  await panel.getByRole('textbox', { name: '件名' }).fill('閉じる前');
  await panel.getByRole('button', { name: '閉じる', exact: true }).click();
  await h.waitFor('draft_save', 1, true);
  assert.equal((await h.log('draft_save'))[0].args.payload.subject, '閉じる前');
  assert.equal(await panels(h).count(), 0);
});

test('To "foo": sending names it and sends nothing', async (t) => {
  const h = await frozen(t);
  const panel = await compose(h);
  await panel.getByRole('textbox', { name: 'To' }).fill('foo');
  await panel.getByRole('button', { name: '送信' }).click();
  await banner(h).filter({ hasText: '「foo」は有効なメールアドレスではありません。' }).waitFor();
  assert.equal(await count(h, 'compose_send'), 0);
});

test('"menu-command" "compose" twice in 80 ms opens one composer', async (t) => {
  const h = await frozen(t);
  await h.emit('menu-command', 'compose');
  await h.emit('menu-command', 'compose');
  await panels(h).first().waitFor();
  await h.page.clock.runFor(81);
  assert.equal(await panels(h).count(), 1);
  await h.emit('menu-command', 'compose');
  await h.page.waitForFunction(() => document.querySelectorAll('.cp-panel').length === 2);
});

test('a fourth reply opens nothing', async (t) => {
  const h = await startPage(t, { before: signedIn() });
  await booted(h);
  await openFetched(h, 'Thread 0');
  const reply = h.page.locator('.rd-toolbar').getByRole('button', { name: '返信', exact: true });
  for (let i = 1; i <= 3; i++) {
    await reply.click();
    await h.page.waitForFunction((n) => document.querySelectorAll('.cp-panel').length === n, i);
  }
  await reply.click();
  await barrier(h);
  assert.equal(await panels(h).count(), 3);
  assert.equal(await panels(h).first().getByRole('textbox', { name: '件名' }).inputValue(), 'Re: Thread 0');
});

test('"draft-flush" true with a failing draft_save: the text, no exit, one attempt', async (t) => {
  const h = await frozen(t);
  const panel = await compose(h);
  await panel.getByRole('textbox', { name: '件名' }).fill('残す');
  await h.fail('draft_save', 'io: disk full');
  await h.emit('draft-flush', true);
  await banner(h).filter({ hasText: '下書きを保存できないため終了しませんでした。再試行してください。io: disk full' }).waitFor();
  assert.equal(await count(h, 'draft_save'), 1);
  assert.equal(await count(h, 'app_finish_exit'), 0);
});

test('a paste of 20,001 lines after typing: the typed text is kept and saved, the notice shows', async (t) => {
  const h = await frozen(t);
  const panel = await compose(h);
  const body = panel.getByRole('textbox', { name: '本文' });
  await body.click();
  await h.page.keyboard.type('typed');
  await body.evaluate((el) => {
    const data = new DataTransfer();
    data.setData('text/plain', Array.from({ length: 20001 }, (_, i) => `line ${i}`).join('\n'));
    el.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
  });
  await panel.getByText('引用・下書きの本文が表示上限を超えたため、省略しました。').waitFor();
  assert.equal(await body.textContent(), 'typed');
  await h.page.clock.runFor(1500);
  await h.waitFor('draft_save', 1, true);
  const saves = await h.log('draft_save');
  assert.equal(saves.at(-1).args.payload.html, 'typed');
});

async function sendTo(h, to) {
  const panel = await compose(h);
  await panel.getByRole('textbox', { name: 'To' }).fill(to);
  await panel.getByRole('textbox', { name: '件名' }).fill('送信テスト');
  await panel.getByRole('button', { name: '送信' }).click();
  await h.waitFor('compose_send', 1, true);
  await h.page.locator('.shell-bar', { hasText: '送信しました' }).waitFor();
  return (await h.log('compose_send'))[0].args.payload;
}

const sentAtFake = async (h) => (await h.control('/test/fake/log')).gmail
  .filter((r) => r.method === 'POST' && /messages\/send|drafts\/send/.test(r.path)).length;

test('send, "元に戻す": the draft reopens with its local id and nothing reaches Gmail', async (t) => {
  const h = await frozen(t);
  await h.clock({ hold: true });  // the window stays open however slow the steps
  const sent = await sendTo(h, 'bob@example.org');
  assert.equal(await panels(h).count(), 0);
  await h.page.locator('.shell-bar').getByRole('button', { name: '元に戻す' }).click();
  await h.waitFor('op_undo', 1, true);
  await panels(h).first().waitFor();
  await h.page.clock.runFor(50);
  const panel = panels(h).first();
  assert.equal(await panel.getByRole('textbox', { name: '件名' }).inputValue(), '送信テスト');
  await panel.getByRole('textbox', { name: '件名' }).fill('送信テスト 2');
  await h.page.clock.runFor(1500);
  await h.waitFor('draft_save', 1, true);
  assert.equal((await h.log('draft_save')).at(-1).args.payload.localId, sent.localId);
  assert.equal(await sentAtFake(h), 0);
});

test('send, the undo window passes: exactly one message at the fake', async (t) => {
  const h = await frozen(t);
  const sent = await sendTo(h, 'bob@example.org');
  assert.deepEqual(sent.to, [{ name: 'bob@example.org', email: 'bob@example.org' }]);
  await h.clock({ advanceMs: 60_000 });
  await until(() => sentAtFake(h), (n) => n > 0);
  await h.clock({ advanceMs: 60_000 });
  assert.equal(await sentAtFake(h), 1);
});

/** Forwards the open thread's last message and opens `other` while the attachments are prepared. */
async function forwardThenLeave(h, other) {
  await h.hold('compose_forward_attachments');
  await h.page.locator('.rd-toolbar').getByRole('button', { name: '転送' }).click();
  await h.waitHeld('compose_forward_attachments');
  await openRow(h, other);
  await h.release('compose_forward_attachments');
  await h.waitFor('draft_delete', 1, true);
  return (await h.log('compose_forward_attachments'))[0];
}

test('a forward whose reader moved away meanwhile is cleaned up with draft_delete', async (t) => {
  const h = await startPage(t, { before: signedIn() });
  await booted(h);
  await openRow(h, 'Thread 0');
  const fwd = await forwardThenLeave(h, 'Thread 1');
  assert.equal((await h.log('draft_delete'))[0].args.localId, fwd.args.localId);
  assert.equal(await count(h, 'draft_save'), 0);
  assert.equal(await panels(h).count(), 0);
});

/** One thread of nine messages of which only the eighth is unread. */
const folded = async (h) => {
  await h.control('/test/sign-in', { email: A, threads: 1, perThread: 9 });
  await h.store(`UPDATE threads SET is_unread = 0;
    DELETE FROM thread_labels WHERE label_id = 'UNREAD';
    DELETE FROM message_labels WHERE label_id = 'UNREAD'
      AND message_id <> (SELECT id FROM messages ORDER BY internal_date DESC LIMIT 1 OFFSET 1);`);
};

test('7 read, 1 unread and the last: one group "7 件のメッセージ", two expanded', async (t) => {
  const h = await startPage(t, { before: folded });
  await booted(h);
  await openRow(h, 'Thread 0');
  const group = h.page.getByRole('button', { name: '7 件のメッセージ', exact: true });
  await group.waitFor();
  assert.equal(await h.page.locator('.rd-card').count(), 2);
  assert.equal(await h.page.locator('.rd-card.rd-expanded').count(), 2);
  assert.equal(await count(h, 'thread_mark_read'), 0);
  await group.click();
  await h.page.waitForFunction(() => document.querySelectorAll('.rd-card').length === 9);
  assert.equal(await h.page.locator('.rd-card.rd-expanded').count(), 2);
});

/**
 * A click where the pointer is, whatever lies on top: the page lays its own
 * targets over the frame's links (not every engine lets clicks inside the
 * frame reach the page).
 */
const POINTER = { force: true };

/** A body with links of every kind and hostile parts, written into the cached message. */
const LINKS_HTML = '<p><a href="file:///etc/passwd">file</a> <a href="tel:123">tel</a> ' +
  '<a href="https://u:p@host.example/">creds</a> <a href="https://www.example.org/page">web</a> ' +
  '<a href="#far">anchor</a> <a href="mailto:carol@example.org?subject=hi">mail</a></p>' +
  '<div style="height:3000px"></div><p id="far">far</p>' +
  '<script>parent.pwned = 1</script><img src="x" onerror="parent.pwned = 2"><svg onload="parent.pwned = 3"></svg>';
/**
 * Whether the page's own target for the frame's link `text` (its address
 * starting with `address`) lies at the link's centre: until the frame has
 * taken its height and its links were measured, the point may hold nothing
 * or a neighbour's target.
 */
const targetOver = (h, text, address) => h.page.evaluate(([text, address]) => {
  const fr = document.querySelector('iframe[title="メール本文"]');
  const a = [...(fr?.contentDocument?.querySelectorAll('a') ?? [])].find((e) => e.textContent === text);
  if (!fr || !a) return false;
  const f = fr.getBoundingClientRect();
  const r = a.getBoundingClientRect();
  if (r.width <= 0) return false;
  const hit = document.elementFromPoint(f.left + r.left + r.width / 2, f.top + r.top + r.height / 2);
  return (hit?.matches('.rd-link-hit') && hit.getAttribute('data-link')?.startsWith(address)) ?? false;
}, [text, address]);

const withLinks = async (h) => {
  await h.signIn(A, 1);
  const html = LINKS_HTML.replaceAll("'", "''");
  await h.store(`UPDATE messages SET body_html = '${html}', fetched_full = 1, reply_to_json = '[]'`);
  // Without the workers the opening's mark-read stays queued: no outbox pass
  // ends in a reload whose reader refresh ("更新中…" above the messages)
  // moves the links between a click's aim and its press.
  await h.workers(false);
};

test('body links: credentials refused, one open_url, mailto composes; no script runs', async (t) => {
  const h = await startPage(t, { before: withLinks });
  await booted(h);
  // Focus moving from the frame back to the page starts a synchronisation,
  // whose reload would refresh the reader under the clicks: the first such
  // one stays unanswered, and the runner starts no other meanwhile.
  await h.hold('sync_now');
  await openRow(h, 'Thread 0');
  const body = h.page.frameLocator('iframe[title="メール本文"]');
  const note = h.page.locator('.rd-body .rd-note');
  // The back end already removed the file:, tel: and "#" addresses: those links are inert.
  for (const text of ['file', 'tel', 'anchor']) await body.getByText(text, { exact: true }).click(POINTER);
  assert.ok(await until(() => targetOver(h, 'creds', 'https://u:p@'), (ok) => ok), "the page's target lies over the creds link");
  await pressLink(h, body.getByText('creds', { exact: true }), 'https://u:p@');
  await note.filter({ hasText: 'この種類のリンクは開けません。' }).waitFor();
  assert.equal(await count(h, 'plugin:opener|open_url'), 0);
  const signInUrls = (await h.calls()).openedUrls.length;
  assert.ok(await until(() => targetOver(h, 'web', 'https://www.'), (ok) => ok), "the page's target lies over the web link");
  await pressLink(h, body.getByText('web', { exact: true }), 'https://www.');
  await h.waitFor('plugin:opener|open_url', 1, true);
  await note.waitFor({ state: 'detached' });
  assert.deepEqual((await h.log('plugin:opener|open_url')).map((c) => c.args.url), ['https://www.example.org/page']);
  assert.deepEqual((await h.calls()).openedUrls.slice(signInUrls), ['https://www.example.org/page']);
  assert.ok(await until(() => targetOver(h, 'mail', 'mailto:'), (ok) => ok), "the page's target lies over the mailto link");
  await pressLink(h, body.getByText('mail', { exact: true }), 'mailto:');
  await panels(h).first().waitFor();
  assert.deepEqual(await panels(h).first().locator('.cp-chip').allTextContents(), ['carol@example.org×']);
  assert.equal(await panels(h).first().getByRole('textbox', { name: '件名' }).inputValue(), 'hi');
  assert.equal(await count(h, 'plugin:opener|open_url'), 1);
  assert.equal(await h.page.evaluate(() => window.pwned ?? null), null);
  const frame = h.page.locator('iframe[title="メール本文"]');
  assert.equal(await frame.getAttribute('sandbox'), 'allow-same-origin');
  assert.deepEqual(h.errors, []);
});

test('a background refresh of the open thread moves neither its messages nor the targets over its links', async (t) => {
  const h = await startPage(t, { before: withLinks });
  await booted(h);
  await h.hold('sync_now');
  await openRow(h, 'Thread 0');
  assert.ok(await until(() => targetOver(h, 'mail', 'mailto:'), (ok) => ok), "the page's target lies over the mailto link");
  const boxes = () => h.page.evaluate(() => ({
    card: document.querySelector('.rd-card')?.getBoundingClientRect().top,
    target: document.querySelector('.rd-link-hit[data-link^="mailto:"]')?.getBoundingClientRect().top,
  }));
  const settled = await boxes();
  // A change elsewhere reloads the list, which refreshes the open thread:
  // its answer held, the refresh's note shows.
  await h.hold('thread_get');
  await h.emit('threads:changed', { account: A });
  await h.waitHeld('thread_get');
  await h.page.locator('.rd-updating', { hasText: '更新中…' }).waitFor();
  assert.deepEqual(await boxes(), settled);
  assert.equal(await targetOver(h, 'mail', 'mailto:'), true);
  await h.release('thread_get');
  await h.page.locator('.rd-updating').waitFor({ state: 'detached' });
  assert.deepEqual(await boxes(), settled);
  assert.deepEqual(h.errors, []);
});

test('a spam thread with blocked images: the spam text and no "この送信元を常に許可"', async (t) => {
  const h = await startPage(t, {
    before: async (h) => {
      await h.signIn(A, 1);
      await h.store(`UPDATE messages SET body_html = '<p>本文</p><img src="https://tracker.example/p.png">',
          fetched_full = 1, reply_to_json = '[]';
        INSERT INTO thread_labels (account_id, thread_id, label_id) SELECT account_id, thread_id, 'SPAM' FROM messages;`);
      // The thread carries SPAM, its messages not: a thread wholly in spam
      // leaves the inbox, and the row must stay there to be opened.
    },
  });
  await booted(h);
  await openRow(h, 'Thread 0');
  const images = h.page.locator('.rd-images');
  await images.waitFor();
  assert.match(await images.locator('p').first().textContent(), /^迷惑メールの外部画像は非表示です。/);
  await images.getByRole('button', { name: 'このメールの画像を表示' }).waitFor();
  assert.equal(await images.getByRole('button', { name: 'この送信元を常に許可' }).count(), 0);
});

/** The header section of an RFC 822 message: lower-case names, unfolded, encoded words decoded. */
function headers(raw) {
  const out = {};
  const section = raw.split(/\r?\n\r?\n/)[0].replace(/\r?\n[ \t]+/g, ' ');
  for (const line of section.split(/\r?\n/)) {
    const colon = line.indexOf(':');
    if (colon > 0) out[line.slice(0, colon).toLowerCase()] = decodeWords(line.slice(colon + 1).trim());
  }
  return out;
}

function decodeWords(value) {
  return value.replace(/=\?UTF-8\?([BQ])\?([^?]*)\?=(\s+(?==\?UTF-8\?))?/gi, (_, enc, text) => {
    const bytes = enc.toUpperCase() === 'B' ? Buffer.from(text, 'base64')
      : Buffer.from(text.replace(/_/g, ' ').replace(/=([0-9A-F]{2})/gi, (_, x) => String.fromCharCode(parseInt(x, 16))), 'latin1');
    return bytes.toString('utf8');
  });
}

/** The decoded text of every base64 part, in order. */
const base64Parts = (raw) => [...raw.matchAll(/Content-Transfer-Encoding: base64\r?\n\r?\n([A-Za-z0-9+/=\r\n]+)/g)]
  .map((m) => Buffer.from(m[1].replace(/\s/g, ''), 'base64').toString('utf8'));

const addresses = (value = '') => [...value.matchAll(/[^\s<>,"]+@[^\s<>,"]+/g)].map((m) => m[0].toLowerCase());

test('end to end: reply to all in a Japanese thread, autosave, send; Gmail holds the reply, which joins the thread', async (t) => {
  // Seeded at the fake, so that Gmail's threading and the local store agree
  // on the thread's subject and Message-IDs.
  const h = await startPage(t, {
    before: async (h) => {
      await h.fakeMessage(A, rfc822({
        from: ['太郎', 'taro@example.org'], to: [['', A], ['次郎', 'jiro@example.org']],
        cc: [['花子', 'hanako@example.org'], ['', 'ALICE@example.com']],
        subject: '会議の件', messageId: 'kaigi-1@example.org', references: '<root@example.org>',
        html: '<p>明日の会議について</p>',
      }));
      await h.signIn(A);
    },
  });
  await booted(h, '会議の件');
  await openFetched(h, '会議の件');
  await frameOf(h).getByText('明日の会議について').waitFor(); // the frame's effects run before the clock stops
  await h.page.clock.pauseAt(new Date());
  await h.page.locator('.rd-toolbar').getByRole('button', { name: '全員に返信' }).click();
  const panel = panels(h).first();
  await panel.waitFor();
  await h.page.clock.runFor(50);
  assert.equal(await panel.getByRole('textbox', { name: '件名' }).inputValue(), 'Re: 会議の件');
  await panel.getByRole('textbox', { name: '本文' }).click();
  await h.page.keyboard.press('Control+Home'); // above the quote
  await h.page.keyboard.type('了解です。');
  await h.page.clock.runFor(1500);
  await h.waitFor('draft_save', 1, true);
  await panel.getByRole('button', { name: '送信' }).click();
  await h.waitFor('compose_send', 1, true);
  const [send] = await h.log('compose_send');
  assert.equal(send.args.payload.localId, (await h.log('draft_save'))[0].args.payload.localId);
  await h.clock({ advanceMs: 60_000 });
  await until(() => sentAtFake(h), (n) => n > 0);
  assert.equal(await sentAtFake(h), 1);
  const messages = await h.fakeMessages(A);
  const sent = messages.filter((m) => m.labels.includes('SENT'));
  assert.equal(sent.length, 1, JSON.stringify(sent.map((m) => m.labels)));
  const head = headers(sent[0].raw);
  assert.equal(head.subject, 'Re: 会議の件');
  assert.deepEqual(addresses(head.to), ['taro@example.org', 'jiro@example.org']);
  assert.deepEqual(addresses(head.cc), ['hanako@example.org']);
  assert.equal(head['in-reply-to'], '<kaigi-1@example.org>');
  assert.equal(head.references, '<root@example.org> <kaigi-1@example.org>');
  const [plain, html] = base64Parts(sent[0].raw);
  assert.match(plain, /^了解です。\r?\n/);
  assert.match(html, /^了解です。.*<blockquote>明日の会議について<\/blockquote>/s);

  // After a synchronisation the reply is the thread's second message.
  const threadId = send.args.payload.threadId;
  assert.equal((await h.log('thread_get'))[0].args.threadId, threadId);
  await h.invoke('sync_now', { account: A });
  const thread = await h.invoke('thread_get', { account: A, threadId, cacheOnly: true });
  assert.deepEqual(thread.messages.map((m) => m.from?.email), ['taro@example.org', A]);
  await h.page.clock.resume(); // the frame's effects wait for animation frames
  await h.page.getByText('会議の件', { exact: true }).first().click();
  await h.page.locator('.rd-card').nth(1).frameLocator('iframe').getByText(/^了解です。/).waitFor();
  assert.equal(await h.page.locator('.rd-card').count(), 2);
});

const frameOf = (h) => h.page.frameLocator('iframe[title="メール本文"]');
const note = (h) => h.page.locator('.rd-body .rd-note');
const REFUSED = 'この種類のリンクは開けません。';

// Links as the back end delivers them: file: and tel: addresses are removed
// before the page sees them; addresses with credentials and mailto links reach it.
const BODY_LINKS = [
  { text: 'file', href: 'file:///etc/passwd', reaches: false },
  { text: 'tel', href: 'tel:+81-3-1234-5678', reaches: false },
  { text: 'user and password', href: 'https://u:p@host.example/', note: REFUSED },
  { text: 'user only', href: 'https://u@host.example/', note: REFUSED },
  { text: 'mailto with a line break', href: 'mailto:carol@example.org?to=dave@example.org%0D%0ABcc:eve@example.org',
    banner: 'メールリンクの宛先が正しくありません' },
];

test('body links the back end delivers: what reaches the page, the note or the banner, never open_url', async (t) => {
  const h = await startPage(t, {
    before: async (h) => {
      await h.signIn(A, 2);
      const html = BODY_LINKS.map((l) => `<p><a href="${l.href}">${l.text}</a></p>`).join('');
      await h.store(`UPDATE messages SET body_html = '${html}', fetched_full = 1, reply_to_json = '[]'`);
    },
  });
  await booted(h);
  for (const row of BODY_LINKS) {
    // A fresh frame and banner for each row: the other thread, then this one again.
    await openRow(h, 'Thread 1');
    await openRow(h, 'Thread 0');
    const link = frameOf(h).getByText(row.text, { exact: true });
    await link.waitFor();
    assert.equal(await link.getAttribute('data-mail-link'), row.reaches === false ? null : row.href, row.text);
    await link.click(POINTER);
    if (row.note) await note(h).filter({ hasText: row.note }).waitFor();
    if (row.banner) await banner(h).filter({ hasText: row.banner }).waitFor();
    await settled(h);
    if (!row.note) assert.equal(await note(h).count(), 0, row.text);
    assert.equal(await panels(h).count(), 0, row.text);
    assert.equal(await frameOf(h).locator('body').evaluate((b) => b.ownerDocument.URL), 'about:srcdoc', row.text);
  }
  assert.equal(await count(h, 'plugin:opener|open_url'), 0);
  assert.deepEqual(h.errors, []);
});

test('links only the page could meet: "#id" scrolls inside the frame, file: and tel: show the note', async (t) => {
  // The back end removes relative and non-web addresses, so this body is
  // given as the answer of thread_get: the page's own checks.
  const h = await startPage(t, {
    before: async (h) => {
      await h.signIn(A, 1);
      await h.store(`UPDATE messages SET body_html = '<p>LINKS</p>', fetched_full = 1, reply_to_json = '[]'`);
    },
  });
  await booted(h);
  const { items: [row] } = await h.invoke('threads_list', { account: A, labelId: 'INBOX', limit: 1 });
  const detail = await h.invoke('thread_get', { account: A, threadId: row.id, cacheOnly: true });
  detail.messages[0].html = detail.messages[0].html.replace('<p>LINKS</p>',
    '<p><a href="#ziel-%E7%B5%82">anchor</a> <a href="file:///etc/passwd">file</a> <a href="tel:123">tel</a></p>' +
    '<div style="height:3000px"></div><p id="ziel-終">target</p>');
  await h.answer('thread_get', detail, { times: 2 });
  await openRow(h, 'Thread 0');
  const frame = frameOf(h);
  await frame.getByText('anchor', { exact: true }).waitFor();
  const targetTop = () => h.page.evaluate(() => {
    const f = document.querySelector('iframe[title="メール本文"]');
    return f.getBoundingClientRect().top + f.contentDocument.getElementById('ziel-終').getBoundingClientRect().top;
  });
  const viewport = h.page.viewportSize().height;
  await h.page.waitForFunction(() => document.querySelector('iframe[title="メール本文"]').offsetHeight > 3000);
  assert.ok((await targetTop()) > viewport, 'the target starts out of sight');
  await frame.getByText('anchor', { exact: true }).click(POINTER);
  await h.page.waitForFunction((v) => {
    const f = document.querySelector('iframe[title="メール本文"]');
    const top = f.getBoundingClientRect().top + f.contentDocument.getElementById('ziel-終').getBoundingClientRect().top;
    return top >= 0 && top < v;
  }, viewport);
  await settled(h);
  assert.equal(await note(h).count(), 0);
  for (const text of ['file', 'tel']) {
    await frame.getByText(text, { exact: true }).click(POINTER);
    await note(h).filter({ hasText: REFUSED }).waitFor();
  }
  assert.equal(await frame.locator('body').evaluate((b) => b.ownerDocument.URL), 'about:srcdoc');
  assert.equal(await count(h, 'plugin:opener|open_url'), 0);
});

for (const { px, frame } of [{ px: 10, frame: 96 }, { px: 200_000, frame: 100_000 }]) {
  test(`a body of ${px} px gets a frame of ${frame} px`, async (t) => {
    const h = await startPage(t, {
      before: async (h) => {
        await h.signIn(A, 1);
        await h.store(`UPDATE messages SET body_html = '<div style="height:${px}px"></div>', fetched_full = 1,
          reply_to_json = '[]'`);
      },
    });
    await booted(h);
    await openRow(h, 'Thread 0');
    const el = h.page.locator('iframe[title="メール本文"]');
    await frameOf(h).locator('div').first().waitFor({ state: 'attached' });
    await h.page.waitForFunction((want) =>
      document.querySelector('iframe[title="メール本文"]')?.getBoundingClientRect().height === want, frame);
    assert.equal(await el.evaluate((f) => f.style.height), `${frame}px`);
  });
}

test('a forward with attachments whose reader moved away: staged from the fake, then draft_delete', async (t) => {
  const files = [
    { name: 'report.pdf', type: 'application/pdf', bytes: Buffer.from('%PDF-1.4 report') },
    { name: 'photo.png', type: 'image/png', bytes: Buffer.alloc(2048, 7) },
  ];
  const h = await startPage(t, {
    before: async (h) => {
      await h.fakeMessage(A, rfc822({
        from: ['Bob', 'bob@example.org'], to: [['', A]], subject: '添付つき', messageId: 'att-1@example.org',
        html: '<p>二つ添付します</p>', attachments: files,
      }));
      await h.signIn(A, 1);
    },
  });
  await booted(h, '添付つき');
  await openRow(h, '添付つき');
  for (const f of files) await h.page.locator('.rd-card').getByText(f.name).waitFor();
  const fetched = async () => (await h.control('/test/fake/log')).gmail.filter((r) => /\/attachments\//.test(r.path)).length;
  const fwd = await forwardThenLeave(h, 'Thread 0');
  assert.deepEqual(fwd.answer.value.map((a) => a.filename), files.map((f) => f.name));
  assert.equal(await fetched(), files.length, 'each attachment fetched once from the fake');
  assert.equal((await h.log('draft_delete'))[0].args.localId, fwd.args.localId);
  assert.equal(await count(h, 'draft_save'), 0);
  assert.equal(await panels(h).count(), 0);
});

test('a fourth local draft while three composers are open: the text, no fourth composer', async (t) => {
  const h = await startPage(t, {
    before: async (h) => {
      await h.signIn(A, 1);
      for (let i = 1; i <= 4; i++) {
        await h.invoke('draft_save', {
          account: A,
          payload: { localId: `00000000-0000-4000-8000-00000000000${i}`, mode: 'compose', to: [], cc: [], bcc: [],
            subject: `下書き ${i}`, html: `<p>${i}</p>`, attachments: [] },
        });
      }
    },
  });
  await booted(h);
  await h.page.locator('.mb-label', { hasText: '下書き' }).click();
  const drafts = h.page.locator('.mb-draft-open');
  await h.page.waitForFunction(() => document.querySelectorAll('.mb-draft-open').length === 4);
  for (let i = 0; i < 3; i++) {
    await drafts.nth(i).click();
    await h.page.waitForFunction((n) => document.querySelectorAll('.cp-panel').length === n, i + 1);
  }
  await drafts.nth(3).click();
  await banner(h).filter({ hasText: '作成画面は3つまでです。いずれかを閉じてから下書きを開いてください。' }).waitFor();
  assert.equal(await panels(h).count(), 3);
});

test('the composer shows "下書きを保存しました HH:MM" after a save of its newest state, until the next change', async (t) => {
  const h = await startPage(t, { before: signedIn() });
  await booted(h);
  await h.page.clock.pauseAt(new Date('2030-01-02T09:05:30+09:00'));
  const panel = await compose(h);
  const subject = panel.getByRole('textbox', { name: '件名' });
  const status = panel.locator('.cp-status');
  await subject.fill('保存');
  await h.page.clock.runFor(1500);
  await h.waitFor('draft_save', 1, true);
  await status.filter({ hasText: /^下書きを保存しました 09:05$/ }).waitFor();
  await subject.fill('保存 2');
  assert.equal(await status.textContent(), '');
  await h.fail('draft_save', 'io: disk full');
  await h.page.clock.runFor(1500);
  await banner(h).filter({ hasText: '下書きを保存できませんでした。下書きを開いて再試行してください。io: disk full' }).waitFor();
  assert.equal(await status.textContent(), '');
});

test('body links by keyboard: Tab reaches each link once, Enter opens it as a click does', async (t) => {
  const h = await startPage(t, { before: withLinks });
  await booted(h);
  await openRow(h, 'Thread 0');
  await frameOf(h).getByText('web', { exact: true }).waitFor();
  // The frame's own links take no focus: the page's targets over them do.
  const frame = h.page.locator('iframe[title="メール本文"]');
  assert.equal(await frame.evaluate((f) => f.contentDocument.querySelectorAll('[tabindex]').length), 0);
  const focused = () => h.page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? null);
  await h.page.getByRole('link', { name: 'creds', exact: true }).focus();
  await h.page.keyboard.press('Enter');
  await note(h).filter({ hasText: REFUSED }).waitFor();
  await h.page.keyboard.press('Tab');
  assert.equal(await focused(), 'web');
  await h.page.keyboard.press('Enter');
  await h.waitFor('plugin:opener|open_url', 1, true);
  assert.deepEqual((await h.log('plugin:opener|open_url')).map((c) => c.args.url), ['https://www.example.org/page']);
  await h.page.keyboard.press('Tab');
  assert.equal(await focused(), 'mail');
  await h.page.keyboard.press('Enter');
  await panels(h).first().waitFor();
  assert.deepEqual(await panels(h).first().locator('.cp-chip').allTextContents(), ['carol@example.org×']);
  assert.equal(await count(h, 'plugin:opener|open_url'), 1);
  assert.deepEqual(h.errors, []);
});
