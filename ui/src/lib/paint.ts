// Waiting for the frame that shows what was just rendered.

// A page that paints no frames (a hidden window) goes on after this long.
const UNPAINTED_MS = 100;

/**
 * Resolves once the next frame has been painted: work that would compete
 * with that frame (a reload after an action, a thread read from Gmail) starts
 * after what the user asked for is on screen. Without frames (no display)
 * it resolves in the next task.
 */
export function afterPaint(): Promise<void> {
  return new Promise((resolve) => {
    if (typeof requestAnimationFrame !== 'function') { setTimeout(resolve, 0); return; }
    let done = false;
    const go = () => {
      if (done) return;
      done = true;
      clearTimeout(limit);
      resolve();
    };
    const limit = setTimeout(go, UNPAINTED_MS);
    // The frame's callbacks run before its paint; the task after them, after it.
    requestAnimationFrame(() => setTimeout(go, 0));
  });
}
