// Reading typed addresses into recipients.

import type { Participant } from '../commands.ts';

const ADDRESS = /^[^\s@<>]+@[^\s@<>]+\.[^\s@<>]+$/;

/** Parses one typed address; `chosenName` is a suggestion's name. Null when not an address. */
export function parseAddress(text: string, chosenName?: string): Participant | null {
  const t = text.trim();
  if (!t) return null;
  let display = '';
  let address = t;
  const m = /^(.*)<([^<>]*)>$/s.exec(t);
  if (m) {
    display = (m[1] ?? '').trim();
    address = (m[2] ?? '').trim();
  }
  if (!ADDRESS.test(address)) return null;
  const unquoted = display.replace(/^"(.*)"$/s, '$1').trim();
  const name = chosenName !== undefined && chosenName !== '' ? chosenName : unquoted || address;
  return { name, email: address };
}

/** Appends a recipient unless its e-mail (lower case) is already listed. */
export function addRecipient(list: readonly Participant[], p: Participant): Participant[] {
  const lower = p.email.toLowerCase();
  return list.some((r) => r.email.toLowerCase() === lower) ? [...list] : [...list, p];
}
