// The page-wide release store: one release into the restore area at a time,
// its smoothed progress, and its result or failure text.
import { create } from 'zustand';
import { api } from '../lib/api';
import { errorText } from '../lib/bridge';
import { RunSlot } from '../lib/run';
import { answerTellsAll } from '../lib/releaseOutcome';
import type { CleanupProgressEvent, DevelopmentCacheScanReport, ReclaimApplyRequest, ReclaimResult, RestoreEntry } from '../lib/types';
import { scanStore } from './scanStore';

export type ApplyStatus = 'idle' | 'running' | 'done' | 'error';

export interface ApplyProgress {
  totalItems: number;
  completedItems: number;
  completedBytes: number;
  currentItem?: string | undefined;
  progressPercent: number;
  elapsedTime: number;
  startTime: number;
}

export const initialApplyProgress = (): ApplyProgress => ({
  totalItems: 0,
  completedItems: 0,
  completedBytes: 0,
  currentItem: undefined,
  progressPercent: 0,
  elapsedTime: 0,
  startTime: 0,
});

export interface ReclaimFields {
  applyStatus: ApplyStatus;
  applyProgress: ApplyProgress;
  applyErrorMessage: string;
  result: ReclaimResult | null;
  /**
   * From sending `reclaim_apply` until its answer or failure has been applied
   * to the results; `reset` leaves it.
   */
  applyInFlight: boolean;
}

export interface ReclaimState extends ReclaimFields {
  handleProgressEvent(event: CleanupProgressEvent): void;
  runApply(ids: readonly string[], mode?: 'MoveToTrash'): Promise<void>;
  cancelApply(): Promise<void>;
  reset(): void;
}

/** One item a release could not move, as the answer names it. */
export interface ReleaseFailure {
  findingId: string;
  /** The item's path; its id when the answer has none. */
  path: string;
  message: string;
}

/** What the release dialog of the results view is given. */
export interface CleanupDialog {
  status: ApplyStatus;
  progress: ApplyProgress;
  reclaimedBytes: number;
  failedCount: number;
  /** The answer's failed entries, in its order. */
  failures: ReleaseFailure[];
  errorMessage: string;
  applyInFlight: boolean;
}

export const CLEANUP_PROGRESS_EVENT = 'cleanup:progress';
export const PROGRESS_EVENT_GAP_MS = 100;
export const TICKER_MS = 1000;

const terminalStatuses = new Set(['Completed', 'Failed', 'Cancelled']);

function count(value: unknown): number {
  if (typeof value !== 'number' || !Number.isFinite(value)) return 0;
  return Math.max(0, Math.floor(value));
}

function fraction(done: unknown, total: unknown): number | null {
  if (typeof total !== 'number' || !(total > 0)) return null;
  const value = (typeof done === 'number' ? done : Number.NaN) / total;
  return Number.isFinite(value) ? Math.min(1, Math.max(0, value)) : 0;
}

function secondsSince(startTime: number, now: number): number {
  if (!(startTime > 0)) return 0;
  return Math.max(0, Math.floor((now - startTime) / 1000));
}

/** Bytes weigh 0.7 and items 0.3 when both are known; a whole percentage 0..100. */
export function blendedProgressPercent(
  event: Pick<CleanupProgressEvent, 'completed_items' | 'total_items' | 'completed_bytes' | 'total_bytes'>,
): number {
  const items = fraction(event.completed_items, event.total_items);
  const bytes = fraction(event.completed_bytes, event.total_bytes);
  const blended = bytes !== null && items !== null ? 0.7 * bytes + 0.3 * items : (bytes ?? items ?? 0);
  // The nudge keeps sums such as 0.7 × 0.4 + 0.3 × 0.2 from falling below their half.
  return Math.min(100, Math.max(0, Math.round(blended * 100 + 1e-9)));
}

export function computeApplyProgress(event: CleanupProgressEvent, current: ApplyProgress, now: number): ApplyProgress {
  return {
    ...current,
    totalItems: count(event.total_items),
    completedItems: count(event.completed_items),
    completedBytes: count(event.completed_bytes),
    currentItem: typeof event.current_item === 'string' ? event.current_item : undefined,
    progressPercent: blendedProgressPercent(event),
    elapsedTime: secondsSince(current.startTime, now),
  };
}

/** The final record from the answer: skipped entries were never processed. */
export function progressFromResult(
  result: ReclaimResult,
  sentIds: readonly string[],
  startTime: number,
  now: number = Date.now(),
): ApplyProgress {
  const entries = Array.isArray(result.entries) ? result.entries : [];
  let completedItems = 0;
  let completedBytes = 0;
  for (const entry of entries) {
    if (entry.status === 'Succeeded') {
      completedItems += 1;
      completedBytes += count(entry.bytes);
    } else if (entry.status === 'Failed') {
      completedItems += 1;
    }
  }
  return {
    ...initialApplyProgress(),
    startTime,
    totalItems: sentIds.length,
    completedItems,
    completedBytes,
    progressPercent: 100,
    elapsedTime: secondsSince(startTime, now),
  };
}

/** The failed entries of an answer, each with what names it and why it failed. */
export function releaseFailuresOf(result: ReclaimResult | null): ReleaseFailure[] {
  const entries = result && Array.isArray(result.entries) ? result.entries : [];
  return entries
    .filter((e) => e.status === 'Failed')
    .map((e) => ({
      findingId: e.finding_id,
      path: typeof e.path === 'string' && e.path !== '' ? e.path : e.finding_id,
      message: typeof e.message === 'string' ? e.message : '',
    }));
}

/** The release dialog's inputs. Before the answer, the final event's bytes stand for what was reclaimed. */
export function cleanupDialogOf(state: ReclaimFields): CleanupDialog {
  return {
    status: state.applyStatus,
    progress: state.applyProgress,
    reclaimedBytes: state.result ? count(state.result.reclaimed_bytes) : state.applyProgress.completedBytes,
    failedCount: state.result ? count(state.result.failed_count) : 0,
    failures: releaseFailuresOf(state.result),
    errorMessage: state.applyErrorMessage,
    applyInFlight: state.applyInFlight,
  };
}

/**
 * The restore-area entries moved in since `startTime`: what a stopped or
 * failed release, or a failed item of several paths, did move. An empty list
 * when the area cannot be listed.
 */
async function movedSince(startTime: number): Promise<RestoreEntry[]> {
  try {
    const listing = await api.restoreList();
    const since = Math.floor(startTime / 1000);
    const entries = Array.isArray(listing?.entries) ? listing.entries : [];
    return entries.filter((e) => typeof e.deleted_at === 'number' && e.deleted_at >= since);
  } catch (failure) {
    console.error('Failed to list the restore area after a release:', failure);
    return [];
  }
}

/** Takes what the release moved out of the report it was made from (the page does not scan again). */
async function followRelease(
  from: DevelopmentCacheScanReport,
  sentIds: readonly string[],
  result: ReclaimResult | null,
  startTime: number,
): Promise<void> {
  const moved = answerTellsAll(result, from) ? [] : await movedSince(startTime);
  scanStore.getState().followRelease(from, { sentIds, result, moved });
}

// One release at a time. Its ticker and subscription end with it: by its own
// answer, by a stop or by `reset`, never by a release that came before.
const releases = new RunSlot();
let lastAcceptedAt: number | null = null;

function isResult(value: unknown): value is ReclaimResult {
  return value !== null && typeof value === 'object';
}

const initialFields = (): Omit<ReclaimFields, 'applyInFlight'> => ({
  applyStatus: 'idle',
  applyProgress: initialApplyProgress(),
  applyErrorMessage: '',
  result: null,
});

export const reclaimStore = create<ReclaimState>()((set, get) => ({
  ...initialFields(),
  applyInFlight: false,

  handleProgressEvent(event) {
    if (get().applyStatus !== 'running' || !event || typeof event !== 'object') return;
    const type = event.status?.type;
    const now = Date.now();
    const terminal = terminalStatuses.has(type);
    if (!terminal && lastAcceptedAt !== null && now - lastAcceptedAt < PROGRESS_EVENT_GAP_MS) return;
    lastAcceptedAt = now;
    const applyProgress = computeApplyProgress(event, get().applyProgress, now);
    if (type === 'Completed') set({ applyProgress, applyStatus: 'done' });
    else if (type === 'Failed') {
      // The command's own failure text replaces this one when it arrives.
      const data = (event.status as { data?: unknown }).data;
      set({ applyProgress, applyStatus: 'error', applyErrorMessage: typeof data === 'string' ? data : '' });
    } else if (type === 'Cancelled') set({ applyProgress, applyStatus: 'idle' });
    else set({ applyProgress });
  },

  async runApply(ids, mode: ReclaimApplyRequest['mode'] = 'MoveToTrash') {
    // A stopped release may still answer: no new one starts until it has.
    if (get().applyStatus === 'running' || get().applyInFlight) return;
    const kept = ids.filter((id) => typeof id === 'string' && id.trim() !== '');
    if (kept.length === 0) return;
    // The report released from: what the release moves leaves it.
    const from = scanStore.getState().report;

    const release = releases.start();
    const startTime = Date.now();
    lastAcceptedAt = null;
    set({
      applyStatus: 'running',
      applyErrorMessage: '',
      result: null,
      applyProgress: { ...initialApplyProgress(), totalItems: kept.length, startTime },
    });
    const ticker = setInterval(() => {
      const { applyStatus, applyProgress } = get();
      if (applyStatus !== 'running' || applyProgress.startTime === 0) return;
      set({ applyProgress: { ...applyProgress, elapsedTime: secondsSince(applyProgress.startTime, Date.now()) } });
    }, TICKER_MS);
    release.own(() => clearInterval(ticker));

    // Set once the command went out: the answer's result, or null when it failed.
    let answered: { result: ReclaimResult | null } | null = null;
    try {
      const subscribed = await release.listen<CleanupProgressEvent>(CLEANUP_PROGRESS_EVENT, (event) => get().handleProgressEvent(event));
      // Stopped or reset while subscribing: nothing was sent.
      if (!subscribed) return;
      set({ applyInFlight: true });
      try {
        const answer = await api.reclaimApply(kept, mode);
        const raw: unknown = answer?.result;
        const result = isResult(raw) ? raw : null;
        answered = { result };
        if (get().applyStatus !== 'idle') {
          releases.end(release);
          if (result) {
            set({ applyStatus: 'done', applyProgress: progressFromResult(result, kept, startTime), result });
          } else {
            // An answer without a result keeps what the events showed.
            set({ applyStatus: 'done', applyProgress: { ...get().applyProgress, progressPercent: 100 } });
          }
        }
      } catch (failure) {
        answered = { result: null };
        if (get().applyStatus !== 'idle' && release.active) {
          set({ applyStatus: 'error', result: null, applyErrorMessage: errorText(failure) });
        }
      }
    } catch (failure) {
      if (get().applyStatus !== 'idle' && release.active) {
        set({ applyStatus: 'error', result: null, applyErrorMessage: errorText(failure) });
      }
    } finally {
      releases.end(release);
    }
    if (!answered) return;
    // Also after a stop: the results lose what the release moved before it ended.
    try {
      if (from) await followRelease(from, kept, answered.result, startTime);
    } finally {
      set({ applyInFlight: false });
    }
  },

  async cancelApply() {
    const release = releases.current;
    try {
      await api.cancelCleanup();
    } catch (failure) {
      console.error('Failed to cancel cleanup:', failure);
      return;
    }
    // The dialog closes at the stop even when the release answered first; a
    // release started since then is not the one that was stopped.
    if (releases.current !== null && releases.current !== release) return;
    releases.end();
    set({ applyStatus: 'idle' });
  },

  reset() {
    releases.end();
    lastAcceptedAt = null;
    set(initialFields());
  },
}));
