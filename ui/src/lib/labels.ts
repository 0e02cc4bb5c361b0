// System labels, inbox categories, label chips and list titles.

import type { LabelRow } from '../commands.ts';

export const SYSTEM_LABELS: readonly { id: string; name: string }[] = [
  { id: 'INBOX', name: '受信トレイ' },
  { id: 'STARRED', name: 'スター付き' },
  { id: 'SENT', name: '送信済み' },
  { id: 'DRAFT', name: '下書き' },
  { id: 'ALL', name: 'すべてのメール' },
  { id: 'SPAM', name: '迷惑メール' },
  { id: 'TRASH', name: 'ゴミ箱' },
];

export const CATEGORIES: readonly { id: string; name: string }[] = [
  { id: 'CATEGORY_PERSONAL', name: 'メイン' },
  { id: 'CATEGORY_SOCIAL', name: 'ソーシャル' },
  { id: 'CATEGORY_PROMOTIONS', name: 'プロモーション' },
  { id: 'CATEGORY_UPDATES', name: '新着' },
  { id: 'CATEGORY_FORUMS', name: 'フォーラム' },
];

const HIDDEN_CHIPS = new Set(['INBOX', 'UNREAD', 'STARRED', 'SENT', 'DRAFT', 'SPAM', 'TRASH', 'IMPORTANT', 'CHAT']);

export interface SidebarEntry { id: string; name: string; unread: number }

export const isCategory = (id: string) => id.startsWith('CATEGORY_');
export const isSystemLabel = (id: string) => SYSTEM_LABELS.some((l) => l.id === id);

export function userLabels(labels: readonly LabelRow[]): LabelRow[] {
  return labels.filter((l) => l.type === 'user');
}

/** System labels in their order with their unread counts, then the user labels. */
export function sidebarEntries(labels: readonly LabelRow[]): SidebarEntry[] {
  const unread = (id: string) => labels.find((l) => l.id === id)?.messagesUnread ?? 0;
  return [
    ...SYSTEM_LABELS.map((s) => ({ id: s.id, name: s.name, unread: unread(s.id) })),
    ...userLabels(labels).map((l) => ({ id: l.id, name: l.name, unread: l.messagesUnread })),
  ];
}

/** The present categories in order, or none when fewer than two are present. */
export function categoryTabs(labels: readonly LabelRow[]): SidebarEntry[] {
  const present = CATEGORIES.flatMap((c) => {
    const row = labels.find((l) => l.id === c.id);
    return row ? [{ id: c.id, name: c.name, unread: row.messagesUnread }] : [];
  });
  return present.length >= 2 ? present : [];
}

/** A category without a tab becomes "INBOX". */
export function resolveCategory(label: string, labels: readonly LabelRow[]): string {
  if (!isCategory(label)) return label;
  return categoryTabs(labels).some((t) => t.id === label) ? label : 'INBOX';
}

/** For a reload: an unknown label or a category without a tab becomes "INBOX". */
export function resolveReloadLabel(label: string, labels: readonly LabelRow[]): string {
  if (isCategory(label)) return resolveCategory(label, labels);
  if (isSystemLabel(label) || labels.some((l) => l.id === label)) return label;
  return 'INBOX';
}

/** Label chips of a thread: user labels only, in the thread's order, at most `max`. */
export function labelChips(threadLabels: readonly string[], labels: readonly LabelRow[], max: number): LabelRow[] {
  const users = userLabels(labels);
  const out: LabelRow[] = [];
  for (const id of threadLabels) {
    if (out.length >= max) break;
    if (HIDDEN_CHIPS.has(id) || isCategory(id)) continue;
    const row = users.find((l) => l.id === id);
    if (row) out.push(row);
  }
  return out;
}

export function listTitle(label: string, labels: readonly LabelRow[]): string {
  if (label === 'INBOX' || isCategory(label)) return '受信トレイ';
  const sys = SYSTEM_LABELS.find((l) => l.id === label);
  if (sys) return sys.name;
  return labels.find((l) => l.id === label)?.name ?? '受信トレイ';
}
