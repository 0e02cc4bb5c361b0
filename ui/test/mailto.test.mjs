import { test } from 'node:test';
import assert from 'node:assert/strict';
import { BAD_MAILTO, NOT_MAILTO, parseMailto } from '../src/lib/mailto.ts';

const P = (email, name = email) => ({ name, email });

test('mailto links become drafts', () => {
  const m = parseMailto('mailto:a@x.com,%20b@x.com?to=c@x.com&cc=d@x.com,,e@x.com&bcc=f@x.com&subject=Hi%0D%0Athere&body=1%20%3C2%3E%0D%0A3%0A4');
  assert.deepEqual(m.to, [P('a@x.com'), P('b@x.com'), P('c@x.com')]);
  assert.deepEqual(m.cc, [P('d@x.com'), P('e@x.com')]);
  assert.deepEqual(m.bcc, [P('f@x.com')]);
  assert.equal(m.subject, 'Hi  there');
  assert.equal(m.html, '<p>1 &lt;2&gt;<br>3<br>4</p>');
  const named = parseMailto('mailto:%E5%A4%AA%E9%83%8E%20%3Ct@x.jp%3E');
  assert.deepEqual(named.to, [P('t@x.jp', '太郎')]);
  assert.deepEqual(parseMailto('MAILTO:?subject=x').to, []);
});

test('bad mailto links fail with their texts', () => {
  const cases = [
    ['https://x.com', NOT_MAILTO],
    ['mailto:a@x.com?to=b@x.com%0Ac@x.com', BAD_MAILTO],
    ['mailto:a@x.com?cc=x@y.com%0D', BAD_MAILTO],
    ['mailto:notanaddress', BAD_MAILTO],
    ['mailto:a@x.com%', BAD_MAILTO],
    ['mailto:a@x.com?subject=%E3%81', BAD_MAILTO],
  ];
  for (const [link, text] of cases) assert.throws(() => parseMailto(link), (e) => e instanceof Error && e.message === text, link);
});
