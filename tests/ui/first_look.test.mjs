// What a user sees first, in Chromium over the real command layer: header
// words decoded in the list, the reader and a reply; a proportional face
// for Latin labels; category tabs that all show; the offline strip that
// moves nothing; link targets a real pointer reaches (middle click too);
// a body frame as tall as its content, collapsed margins and images included.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { booted, count, pressLink, settled, startPage, until } from './harness.mjs';
import { rfc822, seedMailbox } from './seed.mjs';

const A = 'alice@example.com';

// 冬のニュースレター 12月号 and 鈴木, as RFC 2047 words in the headers.
const SUBJECT_WORDS = '=?UTF-8?B?5Yas44Gu44OL44Ol44O844K544Os44K/44O8IDEy5pyI5Y+3?=';
const NAME_WORDS = '=?ISO-2022-JP?B?GyRCTmtMWhsoQg==?=';

test('encoded subject and sender: decoded in the row, the reader and the reply', async (t) => {
  const h = await startPage(t, {
    before: async (h) => {
      await h.signIn(A, 0);
      await h.fakeMessage(A, rfc822({
        from: [NAME_WORDS, 'suzuki@example.jp'], to: [['', A]], subject: SUBJECT_WORDS,
        messageId: 'winter-12@example.jp', at: Date.UTC(2026, 11, 1), text: '今月のお知らせです。',
      }));
      await h.invoke('sync_now', { account: A });
    },
  });
  const row = h.page.locator('li.mb-row').first();
  await row.locator('.mb-subject').filter({ hasText: '冬のニュースレター 12月号' }).waitFor();
  assert.equal(await row.locator('.mb-sender').textContent(), '鈴木');
  assert.equal(await h.page.locator('li.mb-row', { hasText: '=?' }).count(), 0);
  await row.click();
  await h.page.locator('.rd-subject', { hasText: '冬のニュースレター 12月号' }).waitFor();
  await h.page.locator('.rd-card iframe[title="メール本文"]').waitFor();
  assert.equal(await h.page.locator('.rd-card .rd-sender').textContent(), '鈴木');
  await h.page.getByRole('toolbar').getByRole('button', { name: '返信', exact: true }).click();
  const panel = h.page.locator('.cp-panel');
  await panel.waitFor();
  assert.equal(await panel.getByRole('textbox', { name: '件名' }).inputValue(), 'Re: 冬のニュースレター 12月号');
  assert.deepEqual(await panel.locator('.cp-chip').allTextContents(), ['鈴木×']);
});

test('a Latin label is set in a proportional face', async (t) => {
  const h = await startPage(t, { before: (h) => h.signIn(A, 1) });
  await booted(h);
  const label = h.page.locator('.mb-email', { hasText: A });
  // Ten narrow and ten wide letters in the label's own font: equal widths mean a fixed-width face.
  const w = await label.evaluate((el) => {
    const probe = (text) => {
      const s = document.createElement('span');
      s.style.font = getComputedStyle(el).font;
      s.style.whiteSpace = 'pre';
      s.textContent = text;
      el.append(s);
      const width = s.getBoundingClientRect().width;
      s.remove();
      return width;
    };
    return { narrow: probe('iiiiiiiiii'), wide: probe('MMMMMMMMMM') };
  });
  // The face the engine drew the label's text with.
  const cdp = await h.context.newCDPSession(h.page);
  const { root } = await cdp.send('DOM.getDocument');
  const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector: '.mb-email' });
  await cdp.send('CSS.enable');
  const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
  const faces = fonts.map((f) => f.familyName).join(', ');
  assert.ok(w.narrow < w.wide * 0.6, `fixed-width face (${faces}): ${JSON.stringify(w)}`);
  assert.ok(!fonts.some((f) => /mono|^IPAGothic$|^IPAゴシック$/i.test(f.familyName)), faces);
});

test('five category tabs in the list column: every one shows whole', async (t) => {
  const h = await startPage(t, {
    before: async (h) => {
      await seedMailbox(h, A, { inbox: 20, trashed: 0,
        categories: ['CATEGORY_PERSONAL', 'CATEGORY_SOCIAL', 'CATEGORY_PROMOTIONS', 'CATEGORY_UPDATES', 'CATEGORY_FORUMS'] });
    },
  });
  const tabs = h.page.locator('.mb-tabs [role="tab"]');
  await h.page.getByRole('tab', { name: /^フォーラム/ }).waitFor();
  assert.equal(await tabs.count(), 6);
  const boxes = await h.page.locator('.mb-tabs').evaluate((bar) => {
    const b = bar.getBoundingClientRect();
    const list = bar.closest('.mb-list').getBoundingClientRect();
    return {
      overflow: bar.scrollWidth - bar.clientWidth,
      bar: { left: b.left, right: b.right },
      list: { left: list.left, right: list.right },
      tabs: Array.from(bar.querySelectorAll('[role="tab"]')).map((t) => {
        const r = t.getBoundingClientRect();
        return { text: t.textContent, left: r.left, right: r.right, clipped: t.scrollWidth > t.clientWidth };
      }),
    };
  });
  assert.ok(boxes.overflow <= 0, `the tabs overflow by ${boxes.overflow} px`);
  for (const tab of boxes.tabs) {
    assert.ok(tab.left >= boxes.list.left && tab.right <= boxes.list.right + 0.5, `${tab.text} lies outside the list`);
    assert.ok(!tab.clipped, `${tab.text} is cut off`);
  }
  assert.ok(boxes.tabs.some((tab) => tab.text.startsWith('プロモーション')));
});

test('going offline moves neither the list nor the reader', async (t) => {
  const h = await startPage(t, { before: (h) => h.signIn(A, 3) });
  await booted(h);
  // Each synchronisation round reports the network: it would take the strip away.
  await h.workers(false);
  // The boot's reloads and paging over: nothing moves but the strip.
  await settled(h);
  const tops = () => h.page.evaluate(() => ['li.mb-row', '.mb-search', '.rd-root']
    .map((sel) => document.querySelector(sel).getBoundingClientRect().top));
  const before = await tops();
  await h.emit('net-offline', true);
  const strip = h.page.locator('.shell-offline');
  await strip.filter({ hasText: 'オフライン' }).waitFor();
  assert.deepEqual(await tops(), before);
  // The strip lets a click through to what lies under it.
  const s = await strip.boundingBox();
  const under = await h.page.evaluate(({ x, y }) => document.elementFromPoint(x, y)?.closest('.shell-offline') ?? null,
    { x: s.x + s.width / 2, y: s.y + s.height / 2 });
  assert.equal(under, null);
});

/** A thread whose only message has `html` as its sanitised body (the answer of thread_get). */
async function openWithBody(h, html) {
  const { items: [row] } = await h.invoke('threads_list', { account: A, labelId: 'INBOX', limit: 1 });
  const detail = await h.invoke('thread_get', { account: A, threadId: row.id, cacheOnly: true });
  detail.messages[0].html = html;
  detail.messages[0].fetchedFull = true;
  await h.answer('thread_get', detail, { times: 2 });
  await h.page.getByText('Thread 0', { exact: true }).first().click();
  await h.page.frameLocator('iframe[title="メール本文"]').locator('body').waitFor();
}

const doc = (body) => `<!doctype html><html><head><meta charset="utf-8"><style>body{margin:0}</style></head><body>${body}</body></html>`;

test('the pointer on a link: a click opens it once, a middle click too; a mailto link composes', async (t) => {
  const h = await startPage(t, { before: (h) => h.signIn(A, 1) });
  await booted(h);
  await openWithBody(h, doc('<p>見てください: <a href="https://www.example.org/a?x=1">https のリンク</a></p>' +
    '<p><a href="mailto:carol@example.org?subject=%E4%BC%9A%E8%AD%B0">メールのリンク</a></p>' +
    '<p><a href="https://img.example.org/"><span style="display:inline-block;width:80px;height:60px">画像</span></a></p>'));
  const body = h.page.frameLocator('iframe[title="メール本文"]');
  await h.page.locator('.rd-link-hit').first().waitFor();
  // The page's targets cover the links where the frame shows them.
  const link = body.getByText('https のリンク', { exact: true });
  const [box, hit] = [await link.boundingBox(), await h.page.locator('.rd-link-hit').first().boundingBox()];
  assert.ok(Math.abs(box.x - hit.x) < 1 && Math.abs(box.y - hit.y) < 1, JSON.stringify({ box, hit }));
  const opened = async () => (await h.calls()).openedUrls.slice(signInUrls); // the sign-in's come first
  const signInUrls = (await h.calls()).openedUrls.length;
  await pressLink(h, link, 'https://www.');
  await h.waitFor('plugin:opener|open_url', 1, true);
  await pressLink(h, link, 'https://www.', (b) => ({ x: b.x + 2, y: b.y + b.height / 2 }), { button: 'middle' });
  await h.waitFor('plugin:opener|open_url', 2, true);
  assert.deepEqual(await opened(), ['https://www.example.org/a?x=1', 'https://www.example.org/a?x=1']);
  await pressLink(h, body.getByText('画像', { exact: true }), 'https://img.', (b) => ({ x: b.x + b.width / 2, y: b.y + b.height - 5 }));
  await h.waitFor('plugin:opener|open_url', 3, true);
  assert.equal((await opened())[2], 'https://img.example.org/');
  // Text outside the links is the frame's, for selecting.
  const text = await body.getByText('見てください:').boundingBox();
  const at = await h.page.evaluate(({ x, y }) => document.elementFromPoint(x, y)?.tagName, { x: text.x + 4, y: text.y + text.height / 2 });
  assert.equal(at, 'IFRAME');
  await pressLink(h, body.getByText('メールのリンク', { exact: true }), 'mailto:');
  const panel = h.page.locator('.cp-panel');
  await panel.waitFor();
  assert.deepEqual(await panel.locator('.cp-chip').allTextContents(), ['carol@example.org×']);
  assert.equal(await panel.getByRole('textbox', { name: '件名' }).inputValue(), '会議');
  assert.equal(await count(h, 'plugin:opener|open_url'), 3);
  assert.deepEqual(h.errors, []);
});

test('a body frame holds its whole content: collapsed margins and an image that arrives late', async (t) => {
  const h = await startPage(t, { before: (h) => h.signIn(A, 1) });
  await booted(h);
  // The paragraphs' margins collapse through the body; the image's box comes
  // only once its page answers, after the frame has loaded.
  const image = `${h.url}/favicon.svg`;
  await openWithBody(h, doc('<p style="margin:30px 0">冬のお知らせ</p>' +
    `<p style="margin:30px 0"><img alt="" loading="lazy" src="${image}" style="width:60px"></p>`));
  const fits = () => h.page.evaluate(() => {
    const f = document.querySelector('iframe[title="メール本文"]');
    const d = f.contentDocument;
    const last = d.body.lastElementChild;
    const need = last.getBoundingClientRect().bottom + parseFloat(d.defaultView.getComputedStyle(last).marginBottom);
    const img = d.querySelector('img');
    return { frame: f.getBoundingClientRect().height, need, loaded: img.complete && img.getBoundingClientRect().height > 0 };
  });
  const got = await until(fits, (g) => g.loaded && g.frame >= g.need - 0.5);
  assert.ok(got.loaded, 'the image loaded');
  assert.ok(got.need > 96, `the content needs more than the least frame: ${got.need}`);
  assert.ok(got.frame >= got.need - 0.5, `the frame clips its body: ${JSON.stringify(got)}`);
});

test('an emoji in a subject is drawn from the colour emoji face of the page\'s font stack', async (t) => {
  const subject = '忘年会 🎉 のお知らせ';
  const h = await startPage(t, {
    before: async (h) => {
      await h.signIn(A, 0);
      await h.fakeMessage(A, rfc822({
        from: ['幹事', 'kanji@example.jp'], to: [['', A]], subject, messageId: 'party@example.jp',
        at: Date.UTC(2026, 11, 1), text: '今年もよろしくお願いします。',
      }));
      await h.invoke('sync_now', { account: A });
    },
  });
  const cell = h.page.locator('li.mb-row .mb-subject', { hasText: subject });
  await cell.waitFor();
  assert.match(await cell.evaluate((el) => getComputedStyle(el).fontFamily), /"Noto Color Emoji"/);
  const cdp = await h.context.newCDPSession(h.page);
  const { root } = await cdp.send('DOM.getDocument', { depth: -1 });
  const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector: 'li.mb-row .mb-subject' });
  await cdp.send('CSS.enable');
  const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
  // One glyph (🎉, two UTF-16 units) from the emoji face, the text from the others.
  const emoji = fonts.find((f) => f.familyName === 'Noto Color Emoji');
  assert.ok(emoji, fonts.map((f) => `${f.familyName}×${f.glyphCount}`).join(', '));
  assert.equal(emoji.glyphCount, 1);
});

test('the offline strip covers none of the list\'s or the reader\'s controls, wide or narrow', async (t) => {
  for (const width of [1280, 899]) {
    await t.test(`${width} px`, async (t) => {
      const h = await startPage(t, { width, before: (h) => h.signIn(A, 3) });
      await booted(h);
      await h.workers(false);  // a round's report would take the strip away
      await h.page.getByText('Thread 0', { exact: true }).first().click();
      await h.page.getByRole('toolbar').getByRole('button', { name: 'ラベル', exact: true }).waitFor();
      await h.emit('net-offline', true);
      await h.page.locator('.shell-offline').filter({ hasText: 'オフライン' }).waitFor();
      const covered = await h.page.evaluate(() => {
        const s = document.querySelector('.shell-offline').getBoundingClientRect();
        const meets = (r) => r.width > 0 && r.height > 0 && r.left < s.right && s.left < r.right && r.top < s.bottom && s.top < r.bottom;
        return [...document.querySelectorAll('button, input, select, a, [role="tab"], [tabindex="0"], .mb-email')]
          .filter((e) => meets(e.getBoundingClientRect())).map((e) => e.getAttribute('aria-label') || e.textContent);
      });
      assert.deepEqual(covered, []);
    });
  }
});

test('at 1280 px a message card shows its sender\'s whole name beside the three buttons', async (t) => {
  const people = [['Example Tester', 'tester@example.com'], ['佐藤 花子（営業部）', 'hanako@example.jp']];
  const h = await startPage(t, {
    before: async (h) => {
      await h.signIn(A, 0);
      // The second replies to the first: one thread of two messages.
      for (const [i, who] of people.entries()) {
        await h.fakeMessage(A, rfc822({
          from: who, to: [['', A]], subject: 'Quarterly planning', messageId: `plan-${i}@example.com`,
          references: i > 0 ? '<plan-0@example.com>' : undefined, at: Date.UTC(2026, 11, 1 + i), text: `Part ${i}.`,
        }), ['INBOX']);
      }
      await h.invoke('sync_now', { account: A });
    },
  });
  await h.page.getByText('Quarterly planning', { exact: true }).first().click();
  const cards = h.page.locator('.rd-card');
  await cards.nth(1).waitFor();
  for (let i = 0; i < people.length; i++) {
    const card = cards.nth(i);
    const sender = card.locator('.rd-sender');
    assert.equal(await sender.textContent(), people[i][0]);
    const cut = await sender.evaluate((el) => el.scrollWidth > el.clientWidth);
    assert.ok(!cut, `${people[i][0]} is cut off`);
    for (const name of ['このメールに返信', 'このメールの全員に返信', 'このメールを転送'])
      await card.getByRole('button', { name, exact: true }).waitFor();
  }
});

test('a search without hits says what was searched for, locally and at Gmail', async (t) => {
  const h = await startPage(t, { before: (h) => h.signIn(A, 3) });
  await booted(h);
  const field = h.page.locator('.mb-search');
  await field.fill('見積書 2027');
  await h.waitFor('search_local', 1, true);
  const empty = h.page.locator('.mb-empty');
  await empty.filter({ hasText: '「見積書 2027」に一致するメールはありません' }).waitFor();
  await field.press('Enter');
  await h.waitFor('search_remote', 1, true);
  // The text is the same before and after: the answer must be handled first.
  await settled(h);
  await empty.filter({ hasText: '「見積書 2027」に一致するメールはありません' }).waitFor();
  assert.equal(await h.page.getByText('受信トレイは空です').count(), 0);
});
