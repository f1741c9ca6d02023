// When the page may have slept: the window becomes visible again, the network
// comes back, or the wall clock jumped ahead of the page's own timers (the
// machine was suspended and the timers stood still). The session's renewals
// are checked again on each.

export interface WakeEvents {
  /** Calls `run` on every wake-up until the returned function is called. */
  subscribe(run: () => void): () => void;
}

/** A wall-clock jump larger than the watch interval by this much counts as a wake-up. */
const WATCH_INTERVAL_MS = 30_000;
const JUMP_MARGIN_MS = 15_000;

/** The window's own wake-ups; none outside a window. */
export const pageWakeEvents: WakeEvents = {
  subscribe(run) {
    if (typeof window === 'undefined' || typeof document === 'undefined') return () => {};
    const onVisible = () => {
      if (document.visibilityState === 'visible') run();
    };
    let last = Date.now();
    const watch = setInterval(() => {
      const now = Date.now();
      if (now - last > WATCH_INTERVAL_MS + JUMP_MARGIN_MS) run();
      last = now;
    }, WATCH_INTERVAL_MS);
    document.addEventListener('visibilitychange', onVisible);
    window.addEventListener('online', run);
    return () => {
      clearInterval(watch);
      document.removeEventListener('visibilitychange', onVisible);
      window.removeEventListener('online', run);
    };
  }
};
