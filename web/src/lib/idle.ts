/**
 * Runs `run` once, at an idle moment after the next frame has painted (the
 * timeout keeps a busy page from putting it off for long; a browser without
 * idle callbacks runs it a moment after that frame). The result calls it off.
 */
export function afterPaintWhenIdle(run: () => void): () => void {
  let off = false;
  requestAnimationFrame(() => {
    const go = () => off || run();
    if (typeof requestIdleCallback === 'function') requestIdleCallback(go, { timeout: 2000 });
    else setTimeout(go, 100);
  });
  return () => {
    off = true;
  };
}
