// What activating a link of a message body does.

export type LinkAction =
  | { kind: 'anchor'; id: string }
  | { kind: 'mailto'; url: string }
  | { kind: 'open'; url: string }
  | { kind: 'refused' }
  | { kind: 'none' };

export function linkAction(address: string): LinkAction {
  if (address.startsWith('#')) {
    try { return { kind: 'anchor', id: decodeURIComponent(address.slice(1)) }; } catch { return { kind: 'none' }; }
  }
  let url: URL;
  try { url = new URL(address); } catch { return { kind: 'refused' }; }
  if (!['https:', 'http:', 'mailto:'].includes(url.protocol) || url.username || url.password) return { kind: 'refused' };
  return url.protocol === 'mailto:' ? { kind: 'mailto', url: url.href } : { kind: 'open', url: url.href };
}
