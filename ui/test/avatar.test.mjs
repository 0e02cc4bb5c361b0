import { test } from 'node:test';
import assert from 'node:assert/strict';
import { avatarColour, avatarInitial } from '../src/lib/avatar.ts';

const COLOURS = ['#f28b82', '#fbbc04', '#fdd663', '#81c995', '#78d9ec', '#8ab4f8', '#c58af9', '#ff8bcb'];

// Written apart from the page: 64-bit BigInt arithmetic wrapped to signed 32 bits,
// one step per code point using its first UTF-16 unit (the high surrogate above U+FFFF).
function expectedColour(email) {
  let h = 0n;
  for (const cp of [...email.toLowerCase()].map((c) => c.codePointAt(0))) {
    const unit = cp > 0xffff ? Math.floor((cp - 0x10000) / 0x400) + 0xd800 : cp;
    h = BigInt.asIntN(32, h * 31n + BigInt(unit));
  }
  const abs = h < 0n ? -h : h;
  return COLOURS[Number(abs % 8n)];
}

test('initials: first code point of the trimmed name, else of the e-mail, else "?"', () => {
  const cases = [
    ['  太郎 ', 'taro@example.com', '太'],
    ['', 'bob@example.com', 'b'],
    ['   ', 'carol@example.com', 'c'],
    ['😀 Smile', 'x@example.com', '😀'],
    ['', '𠮷野@example.jp', '𠮷'],
    ['', '', '?'],
    [null, undefined, '?'],
    ['éric', 'e@x.com', 'é'],
  ];
  for (const [name, email, want] of cases) assert.equal(avatarInitial(name, email), want, `${name} / ${email}`);
});

test('colours follow the hash of the lower-cased e-mail', () => {
  const emails = ['a@b.co', 'Alice@Example.COM', 'alice@example.com', 'taro.yamada@example.co.jp', '😀@example.com',
    '𠮷野家@example.jp', '', 'zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz@example.org', '日本語のアドレス@例え.jp'];
  for (const e of emails) assert.equal(avatarColour(e), expectedColour(e), e);
  assert.equal(avatarColour('Alice@Example.COM'), avatarColour('alice@example.com'));
  assert.equal(avatarColour(''), COLOURS[0]);
});

test('a surrogate pair counts once, by its high surrogate', () => {
  // One step with 0xD83D (the high surrogate of 😀): 0xD83D % 8 = 5.
  assert.equal(avatarColour('😀'), COLOURS[0xd83d % 8]);
});
