// Avatar initial and colour of a person.

export const AVATAR_COLOURS = ['#f28b82', '#fbbc04', '#fdd663', '#81c995', '#78d9ec', '#8ab4f8', '#c58af9', '#ff8bcb'] as const;

/** First code point of the trimmed name, else of the e-mail, else "?". */
export function avatarInitial(name: string | null | undefined, email: string | null | undefined): string {
  const source = (name ?? '').trim() || (email ?? '').trim();
  const first = source[Symbol.iterator]().next();
  return first.done ? '?' : first.value;
}

/** Colour from a 31-multiplier hash of the lower-cased e-mail, one step per code point. */
export function avatarColour(email: string | null | undefined): string {
  let h = 0;
  for (const ch of (email ?? '').toLowerCase()) h = (Math.imul(h, 31) + ch.charCodeAt(0)) | 0;
  return AVATAR_COLOURS[Math.abs(h) % AVATAR_COLOURS.length] ?? AVATAR_COLOURS[0];
}
