// The title bar under a Mac's overlay title: a window-drag region.

import { usePage } from './context.ts';

export function TitleBar() {
  const p = usePage();
  const onDown = (e: MouseEvent) => {
    if (e.button === 0 && e.detail === 1) void p.bridge.startDragging().catch(() => {});
  };
  const onDouble = () => { void p.bridge.toggleMaximize().catch(() => {}); };
  return <div class="shell-titlebar" data-drag-region="" onMouseDown={onDown} onDblClick={onDouble} />;
}
