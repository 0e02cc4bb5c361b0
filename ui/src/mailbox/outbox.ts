// The queued sends shown in 送信済み until they leave.

import type { UnsentMail } from '../commands.ts';
import type { Page } from '../state/page.ts';

/** The unsent mail a list of `label` shows: asked for in 送信済み only. */
export function unsentFor(p: Page, account: string, label: string): Promise<UnsentMail[]> {
  return label === 'SENT' ? p.invoke('outbox_list', { account }) : Promise.resolve([]);
}

/** Asks again while 送信済み is shown (a send queued, gone or failed); failures go to the banner. */
export async function refreshUnsent(p: Page): Promise<void> {
  const account = p.s.account;
  if (!account || p.s.label !== 'SENT') return;
  try {
    const unsent = await p.invoke('outbox_list', { account });
    if (p.accountCurrent(account) && p.s.label === 'SENT') p.set({ unsent });
  } catch (e) {
    p.fail(e);
  }
}

/** The state line of one unsent mail. */
export function unsentStateText(m: Pick<UnsentMail, 'state'>): string {
  switch (m.state) {
    case 'dispatching': return '送信中…';
    case 'unknown': return '送信できたか確認しています';
    case 'failed': return '送信できませんでした';
    default: return '送信待ち';
  }
}
