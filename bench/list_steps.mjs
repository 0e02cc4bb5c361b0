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
