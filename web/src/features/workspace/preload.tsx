import { lazy, type ComponentType } from 'react';

export interface Preloadable<P extends object> {
  /** Renders the module's default export; suspends only while it has not loaded yet. */
  View: ComponentType<P>;
  /** Starts loading the module (once); resolves when it is there. */
  preload(): Promise<void>;
}

/**
 * A view loaded on demand that can also be loaded ahead. Once loaded it is
 * drawn directly: a lazy component suspends on its first showing even when
 * its module is there, and a suspended stage shows its fallback first.
 */
export function preloadable<P extends object>(load: () => Promise<{ default: ComponentType<P> }>): Preloadable<P> {
  let loading: Promise<{ default: ComponentType<P> }> | null = null;
  let loaded: ComponentType<P> | null = null;
  const start = () =>
    (loading ??= load().then((module) => {
      loaded = module.default;
      return module;
    }));
  const Lazy = lazy(start);
  function View(props: P) {
    const Loaded = loaded;
    return Loaded ? <Loaded {...props} /> : <Lazy {...props} />;
  }
  return {
    View,
    preload: () =>
      start().then(
        () => undefined,
        // A failed load is the view's to show when it is asked for.
        () => undefined,
      ),
  };
}

interface IdleWindow {
  requestIdleCallback?(callback: () => void, options?: { timeout: number }): number;
}

/** Runs `task` once the page is idle after its next frame; WebKit has no idle callback, so a short timer stands in. */
export function whenIdle(task: () => void): () => void {
  let cancelled = false;
  const run = () => {
    if (!cancelled) task();
  };
  const idle = window as unknown as IdleWindow;
  const frame = requestAnimationFrame(() => {
    if (idle.requestIdleCallback) idle.requestIdleCallback(run, { timeout: 1000 });
    else setTimeout(run, 50);
  });
  return () => {
    cancelled = true;
    cancelAnimationFrame(frame);
  };
}
