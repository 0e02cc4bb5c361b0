import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  NO_REPLY_TO, forwardBody, forwardSubject, quotedText, replyBody, replyRecipients, replySubject, threadHeaders,
} from '../src/lib/reply.ts';

process.env.TZ = 'Asia/Tokyo';
const P = (name, email) => ({ name, email });

test('subjects of replies and forwards', () => {
  const reply = [['Hello', 'Re: Hello'], ['Re: Hello', 'Re: Hello'], ['RE: Hello', 'RE: Hello'], ['re:x', 're:x'],
    ['', 'Re: '], ['   ', 'Re: '], ['  件名  ', 'Re: 件名'], ['Fwd: a', 'Re: Fwd: a']];
  for (const [s, want] of reply) assert.equal(replySubject(s), want, s);
  const fwd = [['Hello', 'Fwd: Hello'], ['FW: Hello', 'FW: Hello'], ['fwd: x', 'fwd: x'], ['Fw:x', 'Fw:x'], ['', 'Fwd: '],
    ['Re: a', 'Fwd: Re: a']];
  for (const [s, want] of fwd) assert.equal(forwardSubject(s), want, s);
});

test('reply recipients', () => {
  const own = 'Me@Example.com';
  const A = P('A', 'a@x.com');
  const B = P('B', 'b@x.com');
  const me = P('自分', 'me@example.com');
  const msg = { from: A, to: [me, B], cc: [me, A], replyTo: [] };
  assert.deepEqual(replyRecipients(msg, own, true), { to: [A, B], cc: [] });
  assert.deepEqual(replyRecipients(msg, own, false), { to: [A], cc: [] });
  assert.throws(() => replyRecipients({ ...msg, replyTo: null }, own, false), (e) => e instanceof Error && e.message === NO_REPLY_TO);
  // Reply-To wins over the sender; an empty e-mail and a repeat in other case are dropped.
  const rt = { from: A, to: [P('', ''), P('b2', 'B@X.COM'), B], cc: [P('c', 'c@x.com')], replyTo: [B] };
  assert.deepEqual(replyRecipients(rt, own, true), { to: [B], cc: [P('c', 'c@x.com')] });
  // A plain reply to one's own message addresses oneself.
  assert.deepEqual(replyRecipients({ from: me, to: [B], cc: [], replyTo: [] }, own, false), { to: [me], cc: [] });
});

test('thread headers', () => {
  const cases = [
    [{ messageIdHeader: '<a@x> <b@x>', referencesHeader: null, inReplyToHeader: null }, '<a@x>', '<a@x>'],
    [{ messageIdHeader: '<m@x>', referencesHeader: null, inReplyToHeader: '<p@x> <q@x>' }, '<m@x>', '<m@x>'],
    [{ messageIdHeader: '<m@x>', referencesHeader: null, inReplyToHeader: '<p@x>' }, '<m@x>', '<p@x> <m@x>'],
    [{ messageIdHeader: '<m@x>', referencesHeader: '<r1@x>\r\n <r2@x> <r1@x> <m@x>', inReplyToHeader: '<p@x>' }, '<m@x>', '<r1@x> <r2@x> <m@x>'],
    [{ messageIdHeader: null, referencesHeader: null, inReplyToHeader: null }, null, null],
    [{ messageIdHeader: 'no-brackets@x <no at> <a b@x>', referencesHeader: null, inReplyToHeader: null }, null, null],
  ];
  for (const [m, irt, refs] of cases) assert.deepEqual(threadHeaders(m), { inReplyTo: irt, references: refs }, JSON.stringify(m));
});

test('quoted text: text of the HTML or the body text, cut, escaped, line breaks as <br>', () => {
  const toText = (html) => html.replace(/<[^>]*>/g, '');
  assert.equal(quotedText({ html: '  <p> a & b </p> ', bodyText: 'unused' }, toText), 'a &amp; b');
  assert.equal(quotedText({ html: '  ', bodyText: 'x<y>"z"\r\nl2\rl3\nl4' }, toText), 'x&lt;y&gt;&quot;z&quot;<br>l2<br>l3<br>l4');
  assert.equal(quotedText({ html: '', bodyText: null }, toText), '');
  const long = 'a'.repeat(2_097_152) + 'bbb';
  assert.equal(quotedText({ html: '', bodyText: long }, toText).length, 2_097_152);
  assert.equal(quotedText({ html: '', bodyText: '&'.repeat(2_097_153) }, toText), '&amp;'.repeat(2_097_152));
});

test('reply and forward bodies', () => {
  const at = Date.UTC(2024, 2, 7, 0, 5, 3); // 2024-03-07 09:05:03 in Tokyo
  assert.equal(replyBody({ internalDate: at, from: P('<A>', 'a@x.com') }, 'Q'),
    '<br><div class="gmail_quote">On 2024/3/7 9:05:03, &lt;A&gt; wrote:<br>' +
    '<blockquote class="gmail_quote" style="margin:0 0 0 .8ex;border-left:1px #ccc solid;padding-left:1ex">Q</blockquote></div>');
  assert.equal(replyBody({ internalDate: at, from: P('', 'a@x.com') }, '').includes(', a@x.com wrote:'), true);
  assert.equal(forwardBody({ from: P('太郎', 't@x.com'), subject: 'S & <T>' }, 'Q'),
    '<br><div>---------- Forwarded message ---------<br>From: 太郎 &lt;t@x.com&gt;<br>Subject: S &amp; &lt;T&gt;<br><br>Q</div>');
});
