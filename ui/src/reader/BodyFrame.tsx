// A message body in a sandboxed frame (kept outside Preact's rendering),
// with the page's own click targets laid over its links.

import { useEffect, useRef, useState } from 'preact/hooks';
import { type LinkBox, MIN_FRAME, mountFrame } from '../dom/frame.ts';
import { linkAction } from '../lib/links.ts';
import { openMailto } from '../compose/open.ts';
import { usePage } from '../shell/context.ts';

const sameBoxes = (a: LinkBox[], b: LinkBox[]) => a.length === b.length && a.every((x, i) => {
  const y = b[i]!;
  return x.address === y.address && x.left === y.left && x.top === y.top && x.width === y.width && x.height === y.height &&
    x.first === y.first && x.label === y.label;
});

export function BodyFrame({ html }: { html: string }) {
  const p = usePage();
  const ref = useRef<HTMLIFrameElement>(null);
  const [height, setHeight] = useState(MIN_FRAME);
  const [links, setLinks] = useState<LinkBox[]>([]);
  const [unreachable, setUnreachable] = useState(false);
  const [note, setNote] = useState('');
  // The frame is made in the frame after the message's first paint: a
  // thread's stored messages show at once and their bodies a frame later
  // (making a sandboxed frame costs more than the rest of a card).
  const [made, setMade] = useState(false);
  useEffect(() => {
    const next = requestAnimationFrame(() => setMade(true));
    return () => cancelAnimationFrame(next);
  }, []);
  const activate = (address: string, doc: Document | null) => {
    setNote('');
    const a = linkAction(address);
    if (a.kind === 'anchor') doc?.getElementById(a.id)?.scrollIntoView();
    else if (a.kind === 'refused') setNote('この種類のリンクは開けません。');
    else if (a.kind === 'mailto') openMailto(p, a.url);
    else if (a.kind === 'open') {
      p.bridge.openUrl(a.url).catch(() =>
        setNote('リンクを外部アプリで開けませんでした。既定のブラウザ・メールアプリの設定を確認してください。'));
    }
  };
  useEffect(() => {
    const frame = ref.current;
    if (!frame) return;
    setHeight(MIN_FRAME);
    setLinks([]);
    setUnreachable(false);
    return mountFrame(frame, html, {
      onHeight: setHeight,
      onLinks: (boxes) => setLinks((old) => (sameBoxes(old, boxes) ? old : boxes)),
      onUnreachable: () => setUnreachable(true),
      onLink: activate,
    });
  }, [html, made]);
  const frameDoc = () => {
    try { return ref.current?.contentDocument ?? null; } catch { return null; }
  };
  return (
    <div class="rd-body">
      <div class="rd-frame-box">
        {made ? (
          <iframe ref={ref} class="rd-frame" title="メール本文" sandbox="allow-same-origin" referrerpolicy="no-referrer"
            style={{ height: `${height}px` }} />
        ) : <div class="rd-frame-pending" style={{ height: `${MIN_FRAME}px` }} />}
        {links.filter((l) => l.top < height).map((l, i) => (
          <span key={i} class="rd-link-hit" title={l.address} data-link={l.address}
            {...(l.first ? { role: 'link', tabIndex: 0, 'aria-label': l.label } : { 'aria-hidden': 'true' })}
            style={{ left: `${l.left}px`, top: `${l.top}px`, width: `${l.width}px`, height: `${l.height}px` }}
            onClick={(e) => { e.preventDefault(); activate(l.address, frameDoc()); }}
            onKeyDown={(e) => {
              if (e.key !== 'Enter' || e.isComposing || e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
              e.preventDefault();
              e.stopPropagation();
              activate(l.address, frameDoc());
            }}
            onMouseDown={(e) => { if (e.button === 1) e.preventDefault(); }}
            onAuxClick={(e) => { if (e.button !== 1) return; e.preventDefault(); activate(l.address, frameDoc()); }} />
        ))}
      </div>
      {unreachable && <p class="rd-note">本文の操作を準備できませんでした。メールを開き直してください。</p>}
      {note && <p class="rd-note">{note}</p>}
    </div>
  );
}
