// A signed-in mailbox for the page suites, built at the fake Gmail and
// synchronised into the store before the page loads: inbox threads with
// Japanese and English senders and subjects, some starred, some unread,
// some with an attachment, some in one of the inbox categories or under a
// user label, and a few threads in the trash.
//
//   const m = await seedMailbox(h, 'alice@example.com');
//   m.inbox[0]  // { id, subject, name, email, starred, unread, attachment, category, labelled }

const DAY0 = Date.UTC(2026, 11, 15, 0, 0, 0);
const STEP_MS = 37 * 60_000;

const PEOPLE = [
  ['山田 太郎', 'taro.yamada@example.jp'],
  ['Alice Smith', 'alice.smith@example.org'],
  ['佐藤 花子', 'hanako.sato@example.jp'],
  ['Bob Jones', 'bob@example.com'],
  ['鈴木 一郎', 'ichiro@example.co.jp'],
  ['', 'noreply@example.net'],
];
const SUBJECTS = ['会議の議事録', 'Quarterly report', '見積もりのご確認', 'Lunch on Friday', '出張の予定について', 'Build failed'];

/**
 * An RFC 822 message for the fake. People are [name, email]; names and
 * subjects go into the headers as UTF-8, as the Gmail API answers them (the
 * fake hands header values on unchanged, where Gmail would decode encoded
 * words). Without `at` there is no Date: the fake then dates the message by
 * its own clock. The body is `html`, else `text`; `attachments` are
 * {name, type, bytes}.
 */
export function rfc822({ from, to, cc = [], subject, messageId, references, at, text, html, attachments = [] }) {
  const list = (people) => people.map(([name, email]) => (name ? `${name} <${email}>` : email)).join(', ');
  const b64 = (bytes) => Buffer.from(bytes).toString('base64').replace(/.{76}/g, '$&\r\n');
  const head = [`From: ${list([from])}`, `To: ${list(to)}`];
  if (cc.length) head.push(`Cc: ${list(cc)}`);
  head.push(`Subject: ${subject}`);
  if (at !== undefined) head.push(`Date: ${new Date(at).toUTCString()}`);
  head.push(`Message-ID: <${messageId}>`);
  if (references) head.push(`References: ${references}`);
  head.push('MIME-Version: 1.0');
  const body = [`Content-Type: ${html === undefined ? 'text/plain' : 'text/html'}; charset=utf-8`,
    'Content-Transfer-Encoding: base64', '', b64(html ?? text)];
  if (attachments.length === 0) return [...head, ...body, ''].join('\r\n');
  const parts = [body, ...attachments.map((a) => [
    `Content-Type: ${a.type}; name="${a.name}"`, `Content-Disposition: attachment; filename="${a.name}"`,
    'Content-Transfer-Encoding: base64', '', b64(a.bytes)])];
  return [...head, 'Content-Type: multipart/mixed; boundary="b0"', '',
    ...parts.flatMap((part) => ['--b0', ...part]), '--b0--', ''].join('\r\n');
}

/**
 * Signs `account` in and synchronises its seeded mailbox while the back
 * end's sleeps are skipped. The background workers are left stopped (start
 * them again with `h.workers(true)` where the outbox must run): nothing
 * synchronises behind the test's back. Only `categories` of the five inbox
 * categories exist in the label list.
 */
export async function seedMailbox(h, account, {
  inbox = 120, trashed = 4, categories = ['CATEGORY_SOCIAL', 'CATEGORY_PROMOTIONS'], label = 'プロジェクト',
} = {}) {
  await h.workers(false);
  for (const c of ['CATEGORY_PERSONAL', 'CATEGORY_SOCIAL', 'CATEGORY_PROMOTIONS', 'CATEGORY_UPDATES', 'CATEGORY_FORUMS'])
    if (!categories.includes(c)) await h.dropFakeLabel(account, c);
  const labelId = await h.fakeLabel(account, label);
  await h.signIn(account, 0);
  const made = { labelId, categories, inbox: [], trash: [] };
  // Oldest first, so that the fake's history runs in time order.
  for (let i = inbox + trashed - 1; i >= 0; i--) {
    const inTrash = i >= inbox;
    const [name, email] = PEOPLE[i % PEOPLE.length];
    const t = {
      subject: `${SUBJECTS[i % SUBJECTS.length]} ${i}`, name, email,
      starred: i % 5 === 1, unread: i % 2 === 0, attachment: i % 7 === 3 ? `doc-${i}.pdf` : null,
      category: categories.length > 0 && i % 4 === 2 ? categories[(i >> 2) % categories.length] : null,
      labelled: i % 3 === 0,
    };
    const labels = inTrash ? ['TRASH'] : ['INBOX'];
    if (t.unread) labels.push('UNREAD');
    if (t.starred) labels.push('STARRED');
    if (t.category) labels.push(t.category);
    if (t.labelled) labels.push(labelId);
    const raw = rfc822({
      from: [name, email], to: [['', account]], subject: t.subject, text: `${t.subject}: 本文 / body ${i}.`,
      at: DAY0 - i * STEP_MS, messageId: `seed-${i}@example.org`,
      attachments: t.attachment ? [{ name: t.attachment, type: 'application/pdf', bytes: `%PDF-1.4 ${t.attachment}\n` }] : [],
    });
    t.id = await h.fakeMessage(account, raw, labels);
    (inTrash ? made.trash : made.inbox).unshift(t);
  }
  await h.clock({ skipSleeps: true });
  try {
    await h.invoke('sync_now', { account });
    // Gmail's metadata form names no parts, so the synchronisation cannot
    // know of the attachments: the store is told, as a full fetch would.
    const withFiles = made.inbox.filter((t) => t.attachment).map((t) => `'${t.id}'`).join(', ');
    await h.store(`UPDATE threads SET has_attachment = 1 WHERE id IN (${withFiles})`);
  } finally {
    await h.clock({ skipSleeps: false });
  }
  return made;
}
