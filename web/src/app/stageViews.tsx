import { preloadable } from '../features/workspace/preload';
import type { StageViews } from '../features/workspace/StageRenderer';
import { IdleView } from '../features/scan/IdlePage';

// Only the home view is part of the main module; the others load ahead once
// the page is idle, so a change of view waits for no code.
const scanning = preloadable(() => import('../features/scan/ScanningPage'));
const results = preloadable(() => import('../features/results/ResultsPage'));
const restore = preloadable(() => import('../features/restore/RestorePage'));

/** The view of each stage; each reads its own slices of the stores. */
export const stageViews: StageViews = { idle: IdleView, scanning: scanning.View, results: results.View, restore: restore.View };

/** Loads every stage view's code; resolves when all of it is there. */
export function preloadStageViews(): Promise<void> {
  return Promise.all([scanning.preload(), results.preload(), restore.preload()]).then(() => undefined);
}
