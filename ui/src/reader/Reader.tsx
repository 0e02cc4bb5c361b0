// The reader pane: toolbar, heading, label picker and the folded messages.

import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { foldMessages } from '../lib/fold.ts';
import { labelChips, userLabels } from '../lib/labels.ts';
import { displayName } from '../lib/text.ts';
import { openComposer, openRemoteDraft } from '../compose/open.ts';
import { changeLabel, runAction } from '../mailbox/actions.ts';
import { usePage } from '../shell/context.ts';
import { StarIcon } from '../shell/icons.tsx';
import { closeReader } from './thread.ts';
import { MessageCard } from './MessageCard.tsx';

function LabelPicker({ labels }: { labels: readonly string[] }) {
  const p = usePage();
  const [filter, setFilter] = useState('');
  const f = filter.trim().toLowerCase();
  const shown = userLabels(p.s.list.labels).filter((l) => l.name.toLowerCase().includes(f));
  return (
    <div class="rd-picker" role="group" aria-label="ラベル">
      <input type="text" aria-label="ラベルを検索" placeholder="ラベルを検索" value={filter} autocapitalize="none"
        autocorrect="off" autocomplete="off" spellcheck={false}
        onInput={(e) => setFilter((e.currentTarget as HTMLInputElement).value)} />
      {shown.length === 0 ? <p class="rd-note">ラベルがありません</p> : (
        <ul>
          {shown.map((l) => (
            <li key={l.id}>
              <label>
                <input type="checkbox" checked={labels.includes(l.id)}
                  onChange={(e) => void changeLabel(p, l.id, (e.currentTarget as HTMLInputElement).checked)} />
                {l.name}
              </label>
            </li>
          ))}
        </ul>
      )}
      <button type="button" onClick={() => p.reader.closePicker()}>閉じる</button>
    </div>
  );
}

/**
 * その他 and its menu. The menu opens under the button, ending at its right
 * edge; where that would leave the toolbar (the button starts a wrapped row)
 * it starts at the button's left edge instead.
 */
function MoreMenu({ spam }: { spam: boolean }) {
  const p = usePage();
  const open = p.s.reader.moreOpen;
  const menu = useRef<HTMLDivElement>(null);
  const [fromStart, setFromStart] = useState(false);
  useLayoutEffect(() => {
    if (!open) { setFromStart(false); return; }
    const m = menu.current;
    const bar = m?.closest('.rd-toolbar');
    if (m && bar && !fromStart && m.getBoundingClientRect().left < bar.getBoundingClientRect().left) setFromStart(true);
  }, [open, fromStart]);
  return (
    <span class="rd-more">
      <button type="button" aria-expanded={open} onClick={() => p.reader.toggleMore()}>その他</button>
      {open && (
        <div ref={menu} class={`rd-more-menu${fromStart ? ' rd-more-menu-start' : ''}`} role="menu">
          <button type="button" role="menuitem" onClick={() => { p.reader.closeMore(); void runAction(p, spam ? 'notSpam' : 'spam', { from: 'reader' }); }}>
            {spam ? '迷惑メールではない' : '迷惑メールに報告'}
          </button>
        </div>
      )}
    </span>
  );
}

export function Reader() {
  const p = usePage();
  const s = p.s;
  const d = s.reader.detail;
  if (s.compose.preparing && !d) return <section class="rd-root rd-empty">添付を準備中…</section>;
  if (!d) return <section class="rd-root rd-empty">{s.reader.loading ? 'スレッドを読み込み中…' : 'メールを選択'}</section>;
  const inTrash = d.labels.includes('TRASH');
  const starred = d.labels.includes('STARRED');
  const spam = d.labels.includes('SPAM');
  const senders = d.messages.map((m) => displayName(m.from, '')).filter((n, i, a) => n && a.indexOf(n) === i);
  const isExpanded = (id: string, dflt: boolean) => s.reader.expanded[id] ?? dflt;
  const toggle = (id: string, dflt: boolean) => p.reader.toggleExpanded(id, dflt);
  return (
    <section class="rd-root" aria-label="スレッド">
      <div class="rd-toolbar" role="toolbar">
        {d.messages.filter((m) => m.isDraft).map((m) => (
          <button type="button" key={`draft-${m.id}`} disabled={s.compose.preparing || s.status.offline} onClick={() => void openRemoteDraft(p, m.id)}>下書きを編集</button>
        ))}
        {p.narrow && <button type="button" onClick={() => closeReader(p)}>一覧</button>}
        <button type="button" onClick={() => void openComposer(p, 'reply')}>返信</button>
        <button type="button" onClick={() => void openComposer(p, 'replyAll')}>全員に返信</button>
        <button type="button" disabled={s.compose.preparing} onClick={() => void openComposer(p, 'forward')}>{s.compose.preparing ? '添付を準備中…' : '転送'}</button>
        <button type="button" onClick={() => void runAction(p, 'archive', { from: 'reader' })}>アーカイブ</button>
        <button type="button" onClick={() => void runAction(p, 'trash', { from: 'reader' })}>{inTrash ? 'ゴミ箱から復元' : 'ゴミ箱に移動'}</button>
        <button type="button" onClick={() => void runAction(p, 'unread', { from: 'reader' })}>未読にする</button>
        <button type="button" aria-pressed={starred} onClick={() => void runAction(p, 'star', { from: 'reader' })}><StarIcon filled={starred} />スター</button>
        <button type="button" aria-expanded={s.reader.pickerOpen} onClick={() => p.reader.togglePicker()}>ラベル</button>
        <MoreMenu spam={spam} />
      </div>
      {s.reader.pickerOpen && <LabelPicker labels={d.labels} />}
      <div class="rd-scroll">
        <header class="rd-heading">
          <h2 class="rd-subject">{d.subject || '(件名なし)'}</h2>
          <div class="rd-chips">{labelChips(d.labels, s.list.labels, 8).map((l) => <span class="mb-chip" key={l.id}>{l.name}</span>)}</div>
          <div class="rd-senders">{senders.join('、')}</div>
        </header>
        {(s.reader.loading || s.compose.preparing) && (
          <div class="rd-busy">
            {s.reader.loading && <p class="rd-updating">更新中…</p>}
            {s.compose.preparing && <p class="rd-updating">添付を準備中…</p>}
          </div>
        )}
        {foldMessages(d.messages).map((item) => {
          if (item.kind === 'message') {
            const m = item.message;
            return <MessageCard key={m.id} m={m} spam={spam} expanded={isExpanded(m.id, item.expanded)} onToggle={() => toggle(m.id, item.expanded)} />;
          }
          if (!s.reader.openGroups[item.key]) {
            return (
              <button type="button" key={`group-${item.key}`} class="rd-group"
                onClick={() => p.reader.openGroup(item.key)}>
                {`${item.messages.length} 件のメッセージ`}
              </button>
            );
          }
          return item.messages.map((m) => (
            <MessageCard key={m.id} m={m} spam={spam} expanded={isExpanded(m.id, false)} onToggle={() => toggle(m.id, false)} />
          ));
        })}
      </div>
    </section>
  );
}
