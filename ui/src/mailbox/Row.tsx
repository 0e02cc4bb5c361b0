// One thread row: avatar check, sender, subject, chips, snippet, time,
// hover buttons and the swipe gesture.

import { Component } from 'preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { sameRow, type RowView } from '../lib/rows.ts';
import { displayName } from '../lib/text.ts';
import { formatListTime } from '../lib/time.ts';
import { openThread } from '../reader/thread.ts';
import { Avatar } from '../shell/Avatar.tsx';
import { usePage } from '../shell/context.ts';
import { ArchiveIcon, ClipIcon, MailIcon, StarIcon, TrashIcon } from '../shell/icons.tsx';
import { runAction } from './actions.ts';
import { GESTURE_MS, isSwipe, swipeAction } from './gestures.ts';

function RowBody({ thread: t, chips, checked, selected, checking, swapSwipe }: RowView) {
  const p = usePage();
  const ref = useRef<HTMLLIElement>(null);
  // The element may be handed to another thread (a list replaced): a swipe
  // under way belongs to the thread it started on and ends with it.
  const [swipe, setSwipe] = useState({ id: t.id, offset: 0 });
  const offset = swipe.id === t.id ? swipe.offset : 0;
  const setOffset = (o: number) => setSwipe({ id: t.id, offset: o });
  const offsetRef = useRef(0);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useLayoutEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    offsetRef.current = 0;
  }, [t.id]);
  const first = t.participants[0];
  const inTrash = t.labels.includes('TRASH');
  const source = { from: 'row' as const, id: t.id };

  const onWheel = (e: WheelEvent) => {
    if (checking || !isSwipe(e.deltaX, e.deltaY)) return;
    e.preventDefault();
    offsetRef.current -= e.deltaX;
    setOffset(offsetRef.current);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      const o = offsetRef.current;
      const width = ref.current?.getBoundingClientRect().width ?? 0;
      offsetRef.current = 0;
      setOffset(0);
      const action = swipeAction(o, width, p.s.settings.values.swapSwipe);
      if (action) void runAction(p, action, source);
    }, GESTURE_MS);
  };

  const swipeArchive = (offset > 0) !== swapSwipe;
  const onClick = (e: MouseEvent) => {
    if ((e.target as Element).closest('.mb-row-actions')) return;
    if (checking) p.selection.toggleChecked(t.id);
    else void openThread(p, t.id);
  };
  return (
    <li ref={ref} class={`mb-row${t.isUnread ? ' mb-unread' : ''}${selected || checked ? ' mb-row-selected' : ''}`}
      data-thread-id={t.id} onWheel={onWheel}>
      {offset !== 0 && (
        <div class={`mb-swipe ${swipeArchive ? 'mb-swipe-archive' : 'mb-swipe-trash'} ${offset > 0 ? 'mb-swipe-left' : 'mb-swipe-right'}`}
          style={{ background: swipeArchive ? '#1e8e3e' : '#d93025' }} aria-hidden="true">
          {swipeArchive ? <ArchiveIcon /> : <TrashIcon />}
        </div>
      )}
      <div class="mb-row-body" role="button" tabIndex={0} aria-current={selected ? 'true' : undefined}
        style={offset !== 0 ? { transform: `translateX(${offset}px)` } : undefined} onClick={onClick}>
        <button type="button" class="mb-row-avatar" aria-label={checked ? '選択を解除' : '選択'} aria-pressed={checked}
          onClick={(e) => { e.stopPropagation(); p.selection.toggleChecked(t.id); }}>
          <Avatar name={first?.name} email={first?.email} checked={checked} />
        </button>
        <div class="mb-row-main">
          <div class="mb-row-line">
            <span class="mb-sender">{displayName(first, '(宛先なし)')}</span>
            <span class="mb-row-end">
              {t.hasAttachment && <span class="mb-clip" aria-label="添付あり"><ClipIcon /></span>}
              <span class={`mb-star${t.isStarred ? ' mb-starred' : ''}`} aria-label={t.isStarred ? 'スター付き' : undefined}><StarIcon filled={t.isStarred} /></span>
              <time class="mb-time">{formatListTime(t.lastMessageAt)}</time>
              {!checking && (
                <span class="mb-row-actions">
                  <button type="button" title="アーカイブ" aria-label="アーカイブ" onClick={() => void runAction(p, 'archive', source)}><ArchiveIcon /></button>
                  <button type="button" title={inTrash ? 'ゴミ箱から復元' : 'ゴミ箱に移動'} aria-label={inTrash ? 'ゴミ箱から復元' : 'ゴミ箱に移動'}
                    onClick={() => void runAction(p, 'trash', source)}><TrashIcon /></button>
                  <button type="button" title="既読切替" aria-label="既読切替" onClick={() => void runAction(p, 'toggleRead', source)}><MailIcon /></button>
                </span>
              )}
            </span>
          </div>
          <div class="mb-row-line">
            <span class="mb-subject">{t.subject || '(件名なし)'}</span>
            {chips.map((l) => <span class="mb-chip" key={l.id}>{l.name}</span>)}
          </div>
          <div class="mb-snippet">{t.snippet}</div>
        </div>
      </div>
    </li>
  );
}

// Rendered again only when what it shows changes, so that a reload or a key
// in the search field does not render every loaded row.
export class Row extends Component<RowView> {
  override shouldComponentUpdate(next: RowView): boolean { return !sameRow(this.props, next); }
  override render(props: RowView) { return <RowBody {...props} />; }
}
