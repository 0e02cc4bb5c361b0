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
