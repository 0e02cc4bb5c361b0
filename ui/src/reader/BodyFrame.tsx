// A message body in a sandboxed frame (kept outside Preact's rendering).

import { useEffect, useRef, useState } from 'preact/hooks';
import { MIN_FRAME, mountFrame } from '../dom/frame.ts';
import { linkAction } from '../lib/links.ts';
import { openMailto } from '../compose/open.ts';
import { usePage } from '../shell/context.ts';

export function BodyFrame({ html }: { html: string }) {
  const p = usePage();
  const ref = useRef<HTMLIFrameElement>(null);
  const [height, setHeight] = useState(MIN_FRAME);
  const [unreachable, setUnreachable] = useState(false);
  const [note, setNote] = useState('');
  useEffect(() => {
    const frame = ref.current;
    if (!frame) return;
    setHeight(MIN_FRAME);
    setUnreachable(false);
    return mountFrame(frame, html, {
      onHeight: setHeight,
      onUnreachable: () => setUnreachable(true),
      onLink: (address, doc) => {
        setNote('');
        const a = linkAction(address);
        if (a.kind === 'anchor') doc.getElementById(a.id)?.scrollIntoView();
        else if (a.kind === 'refused') setNote('この種類のリンクは開けません。');
        else if (a.kind === 'mailto') openMailto(p, a.url);
        else if (a.kind === 'open') {
          p.bridge.openUrl(a.url).catch(() =>
            setNote('リンクを外部アプリで開けませんでした。既定のブラウザ・メールアプリの設定を確認してください。'));
        }
      },
    });
  }, [html]);
  return (
    <div class="rd-body">
      <iframe ref={ref} class="rd-frame" title="メール本文" sandbox="allow-same-origin" referrerpolicy="no-referrer"
        style={{ height: `${height}px` }} />
      {unreachable && <p class="rd-note">本文の操作を準備できませんでした。メールを開き直してください。</p>}
      {note && <p class="rd-note">{note}</p>}
    </div>
  );
}
