// Composer drafts: the page's record, its form from a stored draft row, and
// the payload of draft_save and compose_send.

import type { AttachmentRef, ComposeMode, ComposePayload, DraftRow, Participant } from '../commands.ts';

export interface ComposerDraft {
  localId: string;
  account: string;
  mode: ComposeMode;
  /** undefined: a new message; null: explicitly none (a forward). */
  threadId?: string | null;
  inReplyToMessageId?: string | null;
  references?: string | null;
  to: readonly Participant[];
  cc: readonly Participant[];
  bcc: readonly Participant[];
  toInput: string;
  ccInput: string;
  bccInput: string;
  subject: string;
  html: string;
  attachments: readonly AttachmentRef[];
}

export const MODES: readonly ComposeMode[] = ['compose', 'reply', 'replyAll', 'forward'];
export const PLACEHOLDER_ATTACHMENT: AttachmentRef = { handle: '', filename: '再選択が必要な添付', mime: 'application/octet-stream' };

export function emptyDraft(localId: string, account: string, mode: ComposeMode): ComposerDraft {
  return { localId, account, mode, to: [], cc: [], bcc: [], toInput: '', ccInput: '', bccInput: '', subject: '', html: '', attachments: [] };
}

function participants(json: string | null): Participant[] {
  if (!json) return [];
  let v: unknown;
  try { v = JSON.parse(json); } catch { return []; }
  if (!Array.isArray(v)) return [];
  return v.flatMap((p): Participant[] => {
    if (Array.isArray(p) && typeof p[0] === 'string' && typeof p[1] === 'string') return [{ name: p[0], email: p[1] }];
    if (typeof p === 'object' && p !== null) {
      const o = p as Record<string, unknown>;
      if (typeof o.email === 'string') return [{ name: typeof o.name === 'string' ? o.name : '', email: o.email }];
    }
    return [];
  });
}

function attachments(json: string | null): AttachmentRef[] {
  if (!json) return [];
  let v: unknown;
  try { v = JSON.parse(json); } catch { return [{ ...PLACEHOLDER_ATTACHMENT }]; }
  if (!Array.isArray(v)) return [{ ...PLACEHOLDER_ATTACHMENT }];
  return v.map((a): AttachmentRef => {
    if (typeof a !== 'object' || a === null || Array.isArray(a)) return { ...PLACEHOLDER_ATTACHMENT };
    const o = a as Record<string, unknown>;
    return {
      handle: typeof o.handle === 'string' ? o.handle : '',
      filename: typeof o.filename === 'string' ? o.filename : PLACEHOLDER_ATTACHMENT.filename,
      mime: typeof o.mime === 'string' ? o.mime : 'application/octet-stream',
    };
  });
}

/** A stored draft as a composer draft; null for a mode outside the four. */
export function draftFromRow(row: DraftRow, account: string): ComposerDraft | null {
  if (!(MODES as readonly string[]).includes(row.mode)) return null;
  const d: ComposerDraft = {
    ...emptyDraft(row.localId, account, row.mode as ComposeMode),
    to: participants(row.toJson),
    cc: participants(row.ccJson),
    bcc: participants(row.bccJson),
    subject: row.subject ?? '',
    html: row.bodyHtml ?? '',
    attachments: attachments(row.attachmentsJson),
  };
  const reply = row.mode === 'reply' || row.mode === 'replyAll';
  if (row.mode === 'forward') d.threadId = row.threadId;
  else if (row.threadId !== null) d.threadId = row.threadId;
  if (reply || row.inReplyToMessageId !== null) d.inReplyToMessageId = row.inReplyToMessageId;
  if (reply || row.references !== null) d.references = row.references;
  return d;
}

/** The payload in its key order; keys of absent values are left out. */
export function payloadOf(d: ComposerDraft, sanitize: (html: string) => string): ComposePayload {
  const p: ComposePayload = { localId: d.localId } as ComposePayload;
  if (d.threadId !== undefined) p.threadId = d.threadId;
  if (d.inReplyToMessageId !== undefined) p.inReplyToMessageId = d.inReplyToMessageId;
  if (d.references !== undefined) p.references = d.references;
  p.mode = d.mode;
  p.to = d.to;
  p.cc = d.cc;
  p.bcc = d.bcc;
  p.subject = d.subject;
  p.html = sanitize(d.html);
  p.attachments = d.attachments;
  return p;
}

export const draftKey = (account: string, localId: string) => JSON.stringify([account, localId]);
