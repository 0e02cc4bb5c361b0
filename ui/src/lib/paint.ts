// Waiting for the frame that shows what was just rendered.

// A page that paints no frames (a hidden window) goes on after this long.
const UNPAINTED_MS = 100;

// The display's frames and real time, taken before anything replaces them
// (a test's fake clock): a painted frame does not wait on the page's clock.
// Started without frames (no display), whatever frames there are when asked.
const native = typeof requestAnimationFrame === 'function' ? requestAnimationFrame.bind(globalThis) : null;
const frameOf = () => native ?? (typeof requestAnimationFrame === 'function' ? requestAnimationFrame : null);
const later = setTimeout.bind(globalThis);
const cancel = clearTimeout.bind(globalThis);

// Work that nothing on screen waits for (rows beyond the view) comes this
// long after what asked for it: the frames that show a new list, and the one
// after them, do not carry it, and a person scrolls later than that.
const QUIET_MS = 100;

/** Runs `f` a little later, in real time whatever the page's clock; returns its cancel. */
export function whenQuiet(f: () => void): () => void {
  const id = later(f, QUIET_MS);
  return () => cancel(id);
}

/**
 * Resolves once the next frame has been painted: work that would compete
 * with that frame (a reload after an action, a thread read from Gmail) starts
 * after what the user asked for is on screen. Without frames (no display)
 * it resolves in the next task.
 */
export function afterPaint(): Promise<void> {
  return new Promise((resolve) => {
    const frame = frameOf();
    if (!frame) { later(resolve, 0); return; }
    let done = false;
    const go = () => {
      if (done) return;
      done = true;
      cancel(limit);
      resolve();
    };
    const limit = later(go, UNPAINTED_MS);
    // The frame's callbacks run before its paint; the task after them, after it.
    frame(() => later(go, 0));
  });
}
