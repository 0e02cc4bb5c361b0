// Small text helpers shared by the rules.

/** Escapes &, <, > and the double quote for HTML text and attribute values. */
export function escapeHtml(s: string): string {
  return s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

/** A name to show for a participant: the name, else the e-mail, else the fallback. */
export function displayName(p: { name?: string | null; email?: string | null } | undefined, fallback: string): string {
  const name = (p?.name ?? '').trim();
  if (name) return name;
  const email = (p?.email ?? '').trim();
  return email || fallback;
}
