// Steps run inside the page by both list benchmarks (page_list_bench.mjs in
// Chromium, app_list_bench.mjs in the app's WebKit): each is passed to the
// browser as source text, so it uses nothing from this module.

/**
 * Scrolls the list by one view's height; resolves with the times of
 * `window.__bench.painted` once a rendered row covers the view's bottom edge,
 * and the scroll's start.
 */
export function scrollOneView() {
  const el = document.querySelector('.mb-scroll');
  const start = performance.now();
  el.scrollTop += el.clientHeight;
  return window.__bench.painted(() => {
    const bottom = el.getBoundingClientRect().bottom - 1;
    return [...document.querySelectorAll('.mb-row')].some((r) => {
      const q = r.getBoundingClientRect();
      return q.top <= bottom && q.bottom >= bottom;
    });
  }).then((x) => ({ ...x, start }));
}

/**
 * Before the last key of query `q` is typed: forgets any answer to it and
 * sets `window.__bench.pending` to the times of `painted` once the list
 * shows that answer (every result held, the rendered rows a run of them in
 * their places; the empty text for none).
 */
export function expectResults(q) {
  const b = window.__bench;
  b.answers.delete(q);
  b.pending = b.painted(() => {
    const text = b.answers.get(q);
    if (text === undefined) return false;
    const want = JSON.parse(text).value.map((r) => r.id);
    const shown = b.rowIds();
    const at = want.indexOf(shown[0]);
    return want.length === 0 ? document.querySelector('.mb-empty') !== null
      : b.loaded() === want.length && at >= 0 && shown.every((id, j) => id === want[at + j]);
  });
}

/**
 * Clicks the `i`-th row wholly in view (modulo their number); resolves with
 * the times of `window.__bench.painted` once the reader shows its subject and
 * a message card, the click's start, and the commands sent since then as the
 * benchmark's `since` counts them, read in that same task (when it has one).
 */
export function openRowInView(i) {
  const view = document.querySelector('.mb-scroll').getBoundingClientRect();
  const shown = [...document.querySelectorAll('.mb-row')].filter((r) => {
    const q = r.getBoundingClientRect();
    return q.top >= view.top && q.bottom <= view.bottom;
  });
  const row = shown[i % shown.length];
  const subject = row.querySelector('.mb-subject').textContent;
  const start = performance.now();
  row.querySelector('.mb-row-body').click();
  return window.__bench.painted(() =>
    document.querySelector('.rd-subject')?.textContent === subject && document.querySelector('.rd-card') !== null)
    .then((x) => ({ ...x, start, c: window.__bench.since?.(start) }));
}
