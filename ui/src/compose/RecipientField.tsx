// A recipient field: chips, typed text and address suggestions.

import type { ComposerDraft } from '../lib/drafts.ts';
import type { Page } from '../state/page.ts';
import type { RecipientField as Field } from '../state/types.ts';
import { usePage } from '../shell/context.ts';
import { changeDraft, commitTyped, removeRecipient, suggest } from './edit.ts';

const LABELS: Record<Field, string> = { to: 'To', cc: 'Cc', bcc: 'Bcc' };
const INPUT = { to: 'toInput', cc: 'ccInput', bcc: 'bccInput' } as const;

function typed(p: Page, d: ComposerDraft, field: Field, text: string) {
  changeDraft(p, { ...d, [INPUT[field]]: text });
  void suggest(p, d.localId, field, text);
}

export function RecipientField({ draft: d, field, disabled }: { draft: ComposerDraft; field: Field; disabled: boolean }) {
  const p = usePage();
  const text = d[INPUT[field]];
  const sug = p.s.compose.suggestions;
  const showSuggestions = sug && sug.localId === d.localId && sug.field === field && text.trim() !== '' && sug.items.length > 0;
  return (
    <div class="cp-field">
      <span class="cp-field-label">{LABELS[field]}</span>
      <div class="cp-chips">
        {d[field].map((r, i) => (
          <span class="cp-chip" key={`${r.email}-${i}`} title={r.email}>
            {r.name || r.email}
            <button type="button" aria-label={`${r.name || r.email}を削除`} disabled={disabled}
              onClick={() => removeRecipient(p, d.localId, field, i)}>×</button>
          </span>
        ))}
        <input type="text" class="cp-input" aria-label={LABELS[field]} value={text} disabled={disabled}
          autocapitalize="none" autocorrect="off" autocomplete="off" spellcheck={false}
          onInput={(e) => typed(p, d, field, (e.currentTarget as HTMLInputElement).value)}
          onKeyDown={(e) => {
            if (e.isComposing || e.keyCode === 229) return;
            if (e.key === 'Enter' || e.key === ',') {
              if (e.key === 'Enter' && (e.metaKey || e.ctrlKey)) return;
              e.preventDefault();
              commitTyped(p, d.localId, field);
            } else if (e.key === 'Backspace' && text === '' && d[field].length > 0) {
              removeRecipient(p, d.localId, field, d[field].length - 1);
            }
          }}
          onBlur={() => commitTyped(p, d.localId, field)} />
      </div>
      {showSuggestions && (
        <ul class="cp-suggestions" role="listbox">
          {sug.items.map((c) => (
            <li key={c.email} role="option">
              <button type="button" tabIndex={-1}
                onPointerDown={(e) => { if (e.button === 0) { e.preventDefault(); commitTyped(p, d.localId, field, c); } }}
                onClick={(e) => { if (e.detail === 0) commitTyped(p, d.localId, field, c); }}>
                {`${c.name} <${c.email}>`}
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
