// Periodic refreshes of a settings section: each turn is skipped while the
// document is hidden, and the timer ends with the stop function.
export function pollWhileVisible(run: () => void, periodMs: number): () => void {
  const timer = setInterval(() => {
    if (typeof document !== 'undefined' && document.visibilityState === 'hidden') return;
    run();
  }, periodMs);
  return () => clearInterval(timer);
}

/** Runs `run` every time the window gains focus, until the stop function. */
export function onWindowFocus(run: () => void): () => void {
  window.addEventListener('focus', run);
  return () => window.removeEventListener('focus', run);
}

/** Brings an element into view with the nearest alignment. */
export function reveal(el: Element | null | undefined): void {
  el?.scrollIntoView({ block: 'nearest', inline: 'nearest' });
}
