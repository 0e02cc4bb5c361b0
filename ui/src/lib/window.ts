// Which rows of a long list are rendered: those in the viewport and a margin
// on each side. Rows share one height, so the rest is two paddings of the
// same total height and the scroll bar stays true.

export interface RowWindow {
  /** The first rendered row. */
  start: number;
  /** One past the last rendered row. */
  end: number;
}

/**
 * The rows to render for a viewport `viewHeight` high whose top lies `top`
 * pixels below the first row's top (negative while something above the rows
 * shows): `margin` rows beyond each edge. The window moves in steps of `step`
 * rows, so scrolling by less keeps the rows rendered as they are.
 */
export function rowWindow(count: number, rowHeight: number, top: number, viewHeight: number,
  margin: number, step: number): RowWindow {
  if (count <= 0) return { start: 0, end: 0 };
  const h = rowHeight > 0 ? rowHeight : 1;
  const shown = Math.ceil(Math.max(0, viewHeight) / h) + 1;
  const bucket = Math.floor(Math.floor(Math.max(0, top) / h) / step) * step;
  // Scrolled past the end (a list just shortened): its last rows.
  const start = Math.max(0, Math.min(bucket - margin, count - shown - margin));
  return { start, end: Math.min(count, bucket + step + shown + margin) };
}

/** The rendered window moved so that row `index` is in it. */
export function windowWith(w: RowWindow, index: number, count: number, size: number): RowWindow {
  if (index < 0 || index >= count || (index >= w.start && index < w.end)) return w;
  const start = Math.max(0, Math.min(index - Math.floor(size / 2), count - size));
  return { start, end: Math.min(count, start + size) };
}

/**
 * The keys of rendered rows `ids`, given the keys they had (`was`, in the
 * order they were rendered). A row rendered before keeps its key, so its
 * element, focus and gesture stay with it. With `reuse` (a list replaced
 * whole), a row new to the view takes the key of a row that left it, in
 * order, so its element is patched in place of one created and one removed;
 * except the key of row `keep` (the one holding the focus), which is not
 * handed to another row. Otherwise a new row gets a key of its own from
 * `fresh`.
 */
export function rowKeys(was: ReadonlyMap<string, string>, ids: readonly string[], reuse: boolean,
  keep: string | null, fresh: () => string): Map<string, string> {
  const kept = new Set(ids.filter((id) => was.has(id)));
  const free: string[] = [];
  if (reuse) for (const [id, k] of was) if (id !== keep && !kept.has(id)) free.push(k);
  let next = 0;
  // In the order rendered, so the next call hands keys out in that order.
  const now = new Map<string, string>();
  for (const id of ids) now.set(id, kept.has(id) ? was.get(id)! : next < free.length ? free[next++]! : fresh());
  return now;
}
