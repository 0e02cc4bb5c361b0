// A "mailto:" link of a message body turned into the parts of a new draft.

import type { Participant } from '../commands.ts';
import { parseAddress } from './address.ts';
import { SentenceError } from './errors.ts';
import { escapeHtml } from './text.ts';

export const NOT_MAILTO = 'メールリンクではありません';
export const BAD_MAILTO = 'メールリンクの宛先が正しくありません';

export interface MailtoDraft { to: Participant[]; cc: Participant[]; bcc: Participant[]; subject: string; html: string }

function decode(s: string): string {
  try { return decodeURIComponent(s); } catch { throw new SentenceError(BAD_MAILTO); }
}

function recipients(values: readonly string[]): Participant[] {
  const out: Participant[] = [];
  for (const v of values) {
    for (const part of v.split(',')) {
      if (!part.trim()) continue;
      if (/[\r\n]/.test(part)) throw new SentenceError(BAD_MAILTO);
      const p = parseAddress(part);
      if (!p) throw new SentenceError(BAD_MAILTO);
      out.push(p);
    }
  }
  return out;
}

/** Throws an Error with NOT_MAILTO or BAD_MAILTO (texts for the banner). */
export function parseMailto(link: string): MailtoDraft {
  if (!/^mailto:/i.test(link)) throw new SentenceError(NOT_MAILTO);
  const rest = link.slice('mailto:'.length);
  const q = rest.indexOf('?');
  const path = q < 0 ? rest : rest.slice(0, q);
  const params: [string, string][] = [];
  if (q >= 0) {
    for (const pair of rest.slice(q + 1).split('&')) {
      if (!pair) continue;
      const eq = pair.indexOf('=');
      const name = decode(eq < 0 ? pair : pair.slice(0, eq)).toLowerCase();
      params.push([name, decode(eq < 0 ? '' : pair.slice(eq + 1))]);
    }
  }
  const all = (name: string) => params.filter(([n]) => n === name).map(([, v]) => v);
  const first = (name: string) => all(name)[0];
  const to = recipients([decode(path), ...all('to')]);
  const cc = recipients(all('cc'));
  const bcc = recipients(all('bcc'));
  const subject = (first('subject') ?? '').replace(/[\r\n]/g, ' ');
  const body = first('body') ?? '';
  const html = '<p>' + escapeHtml(body).replace(/\r\n|\n/g, '<br>') + '</p>';
  return { to, cc, bcc, subject, html };
}
