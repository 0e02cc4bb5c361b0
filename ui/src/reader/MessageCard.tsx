// One message of the open thread.

import { useState } from 'preact/hooks';
import type { Participant, ThreadMessageView } from '../commands.ts';
import { attachmentSize } from '../lib/sizes.ts';
import { displayName } from '../lib/text.ts';
import { formatListTime } from '../lib/time.ts';
import { openComposer } from '../compose/open.ts';
import { Avatar } from '../shell/Avatar.tsx';
import { usePage } from '../shell/context.ts';
import { ClipIcon, ForwardIcon, ReplyAllIcon, ReplyIcon } from '../shell/icons.tsx';
import { BodyFrame } from './BodyFrame.tsx';
import { alwaysAllowSender, attachmentCommand, refreshThread } from './thread.ts';

function recipientLine(list: readonly Participant[], own: string): string {
  if (list.length === 0) return '宛先なし';
  const o = own.toLowerCase();
  return list.map((r) => (r.email.toLowerCase() === o ? '自分' : displayName(r, r.email))).join('、');
}

export function MessageCard({ m, expanded, onToggle, spam }: {
  m: ThreadMessageView; expanded: boolean; onToggle: () => void; spam: boolean;
}) {
  const p = usePage();
  const s = p.s;
  const [details, setDetails] = useState(false);
  const own = s.accounts.current ?? '';
  const offline = s.status.offline;
  return (
    <article class={`rd-card${expanded ? ' rd-expanded' : ''}`} data-message-id={m.id}>
      <header class="rd-card-head">
        <button type="button" class="rd-card-toggle" aria-label={expanded ? 'メッセージを折りたたむ' : 'メッセージを開く'}
          aria-expanded={expanded} onClick={onToggle}>
          <Avatar name={m.from.name} email={m.from.email} />
          <span class="rd-sender" title={m.from.email}>{displayName(m.from, '(宛先なし)')}</span>
          <time class="rd-time">{formatListTime(m.internalDate)}</time>
        </button>
        {/* Icons named by their texts: the sender's name keeps the card's width. */}
        <span class="rd-card-actions">
          <button type="button" aria-label="このメールに返信" title="このメールに返信"
            onClick={() => void openComposer(p, 'reply', m.id)}><ReplyIcon /></button>
          <button type="button" aria-label="このメールの全員に返信" title="このメールの全員に返信"
            onClick={() => void openComposer(p, 'replyAll', m.id)}><ReplyAllIcon /></button>
          <button type="button" aria-label="このメールを転送" disabled={s.compose.preparing}
            title={s.compose.preparing ? '添付を準備中…' : 'このメールを転送'}
            onClick={() => void openComposer(p, 'forward', m.id)}><ForwardIcon /></button>
        </span>
      </header>
      {!expanded && <div class="rd-snippet" onClick={onToggle}>{m.snippet ?? ''}</div>}
      {expanded && (
        <div class="rd-card-body">
          <div class="rd-to">
            <span>{'To: ' + recipientLine(m.to, own)}</span>
            <button type="button" class="rd-details-toggle" aria-expanded={details} onClick={() => setDetails(!details)}>宛先の詳細</button>
          </div>
          {details && (
            <dl class="rd-details">
              <dt>From</dt><dd>{`${m.from.name} <${m.from.email}>`}</dd>
              <dt>To</dt><dd>{m.to.map((r) => r.email).join(', ')}</dd>
              {m.cc.length > 0 && <><dt>Cc</dt><dd>{m.cc.map((r) => r.email).join(', ')}</dd></>}
            </dl>
          )}
          {m.blockedImages > 0 && (
            <div class="rd-images">
              <p>{(spam ? '迷惑メールの外部画像は非表示です。' : '設定により外部画像は非表示です。') + '表示すると送信元にアクセスが伝わる場合があります。'}</p>
              <button type="button" disabled={offline} onClick={() => void refreshThread(p, m.id)}>このメールの画像を表示</button>
              {!spam && (
                <button type="button" disabled={offline || !m.from.email}
                  title="このアカウント内で、この送信元の画像を常に表示します（迷惑メールを除く）"
                  onClick={() => void alwaysAllowSender(p, m.id)}>この送信元を常に許可</button>
              )}
              {offline && <p class="rd-note">オンラインに戻ると表示できます。</p>}
            </div>
          )}
          {m.rejectedImages > 0 && <p class="rd-note">未対応のURLや認証情報を含む画像は表示しません。</p>}
          {m.resourceLimitHit && <p class="rd-note">安全な表示上限を超えた本文または画像の一部を省略しました。</p>}
          {m.fetchedFull ? <BodyFrame html={m.html} /> : (
            <div class="rd-pending">
              <p>本文はまだダウンロードされていません</p>
              <p>{offline ? 'オンラインに戻ると自動で取得します。' : '本文を取得しています…'}</p>
            </div>
          )}
          {m.attachments.length > 0 && (
            <ul class="rd-attachments">
              {m.attachments.map((a) => {
                const off = offline && !a.availableOffline;
                return (
                  <li key={a.attachmentId} class="rd-attachment">
                    <button type="button" class="rd-att-open" disabled={off} title={off ? 'オンラインに戻ると開けます' : '添付を開く'}
                      onClick={() => void attachmentCommand(p, 'attachment_open', m.id, a.attachmentId)}>
                      <ClipIcon />
                      <span class="rd-att-name">{a.filename}</span>
                      {off && <span class="rd-att-offline">オフライン未保存</span>}
                      <span class="rd-att-size">{attachmentSize(a.size)}</span>
                    </button>
                    <button type="button" class="rd-att-save" disabled={off} title={off ? 'オンラインに戻ると保存できます' : '保存'}
                      aria-label={off ? 'オンラインに戻ると保存できます' : '保存'}
                      onClick={() => void attachmentCommand(p, 'attachment_save', m.id, a.attachmentId)}>保存</button>
                  </li>
                );
              })}
            </ul>
          )}
        </div>
      )}
    </article>
  );
}
