// Rules for replies and forwards: subjects, quoted text, bodies, recipients
// and thread headers. The text-mode sanitiser is passed in (it needs a DOM).

import type { Participant, ThreadMessageView } from '../commands.ts';
import { SentenceError } from './errors.ts';
import { escapeHtml } from './text.ts';
import { japaneseDateTime } from './time.ts';

export const MAX_TEXT = 2_097_152;

export function replySubject(subject: string): string {
  const s = subject.trim();
  if (!s) return 'Re: ';
  return /^re:/i.test(s) ? s : `Re: ${s}`;
}

export function forwardSubject(subject: string): string {
  const s = subject.trim();
  if (!s) return 'Fwd: ';
  return /^(fwd|fw):/i.test(s) ? s : `Fwd: ${s}`;
}

/** Plain text of the message, cut, escaped, line breaks as <br>. */
export function quotedText(
  msg: Pick<ThreadMessageView, 'html' | 'bodyText'>,
  toText: (html: string) => string,
): string {
  const fromHtml = msg.html && msg.html.trim() ? toText(msg.html).trim() : '';
  const plain = msg.html && msg.html.trim() ? fromHtml : (msg.bodyText ?? '');
  return escapeHtml(plain.slice(0, MAX_TEXT)).replace(/\r\n|\r|\n/g, '<br>');
}

const senderName = (from: Participant) => (from.name ? from.name : from.email);

export function replyBody(msg: Pick<ThreadMessageView, 'internalDate' | 'from'>, quoted: string): string {
  return '<br><div class="gmail_quote">On ' + japaneseDateTime(msg.internalDate) + ', ' +
    escapeHtml(senderName(msg.from)) + ' wrote:<br>' +
    '<blockquote class="gmail_quote" style="margin:0 0 0 .8ex;border-left:1px #ccc solid;padding-left:1ex">' +
    quoted + '</blockquote></div>';
}

export function forwardBody(msg: Pick<ThreadMessageView, 'from' | 'subject'>, quoted: string): string {
  return '<br><div>---------- Forwarded message ---------<br>From: ' + escapeHtml(senderName(msg.from)) +
    ' &lt;' + escapeHtml(msg.from.email) + '&gt;<br>Subject: ' + escapeHtml(msg.subject) + '<br><br>' +
    quoted + '</div>';
}

export const NO_REPLY_TO = '返信先を確認できません。オンラインでメールを開き直してください。';

/** To and Cc of a reply or a reply to all; throws an Error with NO_REPLY_TO when Reply-To was never recorded. */
export function replyRecipients(
  msg: Pick<ThreadMessageView, 'replyTo' | 'from' | 'to' | 'cc'>,
  own: string,
  all: boolean,
): { to: Participant[]; cc: Participant[] } {
  if (msg.replyTo === null || msg.replyTo === undefined) throw new SentenceError(NO_REPLY_TO);
  const base = msg.replyTo.length > 0 ? msg.replyTo : [msg.from];
  const seen = new Set<string>();
  const ownLower = own.toLowerCase();
  const take = (list: readonly Participant[], dropOwn: boolean) => list.filter((p) => {
    const e = (p.email ?? '').toLowerCase();
    if (!e || seen.has(e) || (dropOwn && e === ownLower)) return false;
    seen.add(e);
    return true;
  }).map((p) => ({ name: p.name, email: p.email }));
  if (!all) return { to: take(base, false), cc: [] };
  const to = [...take(base, true), ...take(msg.to, true)];
  return { to, cc: take(msg.cc, true) };
}

/** Distinct message-id tokens "<…@…>" of a header, in order. */
export function messageIds(header: string | null | undefined): string[] {
  const out: string[] = [];
  for (const m of (header ?? '').matchAll(/<[^\s<>]*@[^\s<>]*>/g)) if (!out.includes(m[0])) out.push(m[0]);
  return out;
}

export function threadHeaders(
  msg: Pick<ThreadMessageView, 'messageIdHeader' | 'referencesHeader' | 'inReplyToHeader'>,
): { inReplyTo: string | null; references: string | null } {
  const inReplyTo = messageIds(msg.messageIdHeader)[0] ?? null;
  let refs = messageIds(msg.referencesHeader);
  if (refs.length === 0) {
    const irt = messageIds(msg.inReplyToHeader);
    refs = irt.length === 1 ? irt : [];
  }
  if (inReplyTo) refs.push(inReplyTo);
  const distinct = refs.filter((r, i) => refs.indexOf(r) === i);
  return { inReplyTo, references: distinct.length ? distinct.join(' ') : null };
}
