// The page-wide scan store: the scan in progress with its thinned progress,
// the last report and the selection made in it. The settings that shape a scan
// are the settings store's.
import { startTransition } from 'react';
import { create } from 'zustand';
import { i18n } from '../i18n/i18n';
import { api } from '../lib/api';
import { errorText } from '../lib/bridge';
import { isAiToolCleanupAllowed } from '../lib/grouping';
import { reportAfterRelease, type ReleaseEnd } from '../lib/releaseOutcome';
import { Run, RunSlot } from '../lib/run';
import type {
  AiToolRuleConfig,
  DevelopmentCacheCategory,
  DevelopmentCacheScanItem,
  DevelopmentCacheScanProgressPayload,
  DevelopmentCacheScanReport,
  DevelopmentCacheScanResponse,
} from '../lib/types';
import { selectAiToolRules, selectDefaultSelectCautionItems, settingsStore } from './settingsStore';

export type ScanStatus = 'idle' | 'running' | 'done' | 'error';

export interface ScanFields {
  status: ScanStatus;
  errorMessage: string;
  report: DevelopmentCacheScanReport | null;
  selectedFindingIds: string[];
  progressPercent: number;
  scannedFileCount: number;
  recentPaths: string[];
  scanStartedAt: number | null;
}

export interface ScanState extends ScanFields {
  runScan(roots: string[], categories: DevelopmentCacheCategory[]): Promise<void>;
  cancelScan(): void;
  setSelectedFindingIds(ids: string[]): void;
  clearResults(): void;
  /** After a release made from `from`: what it moved leaves the report and the selection. */
  followRelease(from: DevelopmentCacheScanReport, end: ReleaseEnd): void;
}

export const initialScanFields = (): ScanFields => ({
  status: 'idle',
  errorMessage: '',
  report: null,
  selectedFindingIds: [],
  progressPercent: 0,
  scannedFileCount: 0,
  recentPaths: [],
  scanStartedAt: null,
});

export const SCAN_PROGRESS_EVENT = 'development-cache-scan:progress';
export const SCAN_COMPLETE_EVENT = 'development-cache-scan:complete';
export const SCAN_ALREADY_RUNNING = 'Scan already in progress';
export const RECENT_PATH_LIMIT = 240;
export const PROGRESS_QUIET_MS = 600;

// The backend's last progress report of a scan names no path but its ending.
const closingTexts = new Set(['scan complete', 'scan cancelled']);

/** What a progress report changes in the store. */
export type ScanProgressPatch = Pick<ScanFields, 'progressPercent' | 'scannedFileCount' | 'recentPaths'>;

/** Display-frame callbacks; tests script the frames. */
export interface FrameScheduler {
  request(callback: () => void): unknown;
  cancel(handle: unknown): void;
}

// Outside a browser (unit tests without a scripted scheduler) a short timer stands in for the frame.
export const displayFrames: FrameScheduler = {
  request: (callback) => (typeof requestAnimationFrame === 'function' ? requestAnimationFrame(() => callback()) : setTimeout(callback, 16)),
  cancel: (handle) => {
    if (typeof cancelAnimationFrame === 'function') cancelAnimationFrame(handle as number);
    else clearTimeout(handle as ReturnType<typeof setTimeout>);
  },
};

let frames: FrameScheduler = displayFrames;

/** The frame scheduler the store's scans use; null restores the display's own. */
export function setScanFrameScheduler(scheduler: FrameScheduler | null): void {
  frames = scheduler ?? displayFrames;
}

/** A whole percentage 0..100; anything that is not a finite number counts as 0. */
function wholePercent(value: unknown): number {
  if (typeof value !== 'number' || !Number.isFinite(value)) return 0;
  return Math.min(100, Math.max(0, Math.floor(value)));
}

function wholeCount(value: unknown): number {
  if (typeof value !== 'number' || !Number.isFinite(value)) return 0;
  return Math.max(0, Math.floor(value));
}

/**
 * The items selected when a scan completes, in report order: Safe ones, and
 * Caution ones when the flag is on, that their AI tool's rule lets go.
 */
export function defaultSelectedFindingIds(
  items: readonly DevelopmentCacheScanItem[],
  selectCautionItems: boolean,
  rules: readonly AiToolRuleConfig[],
): string[] {
  return items
    .filter(
      (item) =>
        (item.safety_level === 'Safe' || (selectCautionItems && item.safety_level === 'Caution')) && isAiToolCleanupAllowed(item, rules),
    )
    .map((item) => item.id);
}

/** The recent-path list with `currentPath` moved to its end; the same list when nothing is added. */
export function appendRecentPath(recent: readonly string[], currentPath: unknown): string[] {
  const path = typeof currentPath === 'string' ? currentPath.trim() : '';
  if (path === '' || closingTexts.has(path)) return recent as string[];
  const next = recent.filter((entry) => entry !== path);
  next.push(path);
  return next.length > RECENT_PATH_LIMIT ? next.slice(next.length - RECENT_PATH_LIMIT) : next;
}

/** Whether a report is worth showing after the last accepted one. */
export function shouldAcceptScanProgress(
  last: Pick<ScanFields, 'progressPercent'>,
  report: Pick<DevelopmentCacheScanProgressPayload, 'progress_percent'>,
  msSinceLastAccepted: number,
): boolean {
  const percent = wholePercent(report.progress_percent);
  return percent >= 100 || percent !== last.progressPercent || msSinceLastAccepted >= PROGRESS_QUIET_MS;
}

export interface ScanProgressBatcher {
  /** Takes an update; a newer one replaces the one still waiting for its frame. */
  queue(patch: ScanProgressPatch): void;
  /** Cancels the pending frame and drops the waiting update. */
  clear(): void;
  getPendingPatch(): ScanProgressPatch | null;
}

type ScanStoreApi = { getState(): ScanState; setState(patch: Partial<ScanState>): void };

/**
 * At most one progress write per display frame, the newest update winning,
 * written as a non-urgent update and only while the scan is running.
 */
export function createScanProgressBatcher(scheduler: FrameScheduler = displayFrames, store: ScanStoreApi = scanStore): ScanProgressBatcher {
  let pending: ScanProgressPatch | null = null;
  let frame: { handle: unknown } | null = null;
  const flush = () => {
    frame = null;
    const patch = pending;
    pending = null;
    if (!patch || store.getState().status !== 'running') return;
    startTransition(() => store.setState(patch));
  };
  return {
    queue(patch) {
      pending = patch;
      if (!frame) {
        // Held in a box first: a scheduler may call back before `request` returns.
        const box: { handle: unknown } = { handle: undefined };
        frame = box;
        box.handle = scheduler.request(() => {
          if (frame === box) flush();
        });
      }
    },
    clear() {
      if (frame) scheduler.cancel(frame.handle);
      frame = null;
      pending = null;
    },
    getPendingPatch: () => pending,
  };
}

// One run of `runScan`: its two subscriptions and what its batcher holds end
// with it, so a run that has been replaced never touches its successor.
interface ScanRun {
  run: Run;
  batcher: ScanProgressBatcher;
  lastAcceptedAt: number | null;
}

const scanRuns = new RunSlot();

function timedOutText(): string {
  return i18n.t('workspace.results.scanTimedOut');
}

function isReport(value: unknown): value is DevelopmentCacheScanReport {
  return value !== null && typeof value === 'object' && Array.isArray((value as { items?: unknown }).items);
}

export const scanStore = create<ScanState>()((set, get) => {
  const isCurrent = (scan: ScanRun) => scan.run.active && get().status === 'running';

  // The fields a finished (normal) report leaves behind; the running scan's start stays, and so do its
  // recent paths, with those still waiting for their frame: a small home's last reports and its result
  // arrive within one frame, and each accepted path belongs in the list.
  const doneFields = (scan: ScanRun, report: DevelopmentCacheScanReport, keepSelection: boolean): Partial<ScanState> => {
    const { selectedFindingIds, recentPaths } = get();
    const settings = settingsStore.getState();
    return {
      recentPaths: scan.batcher.getPendingPatch()?.recentPaths ?? recentPaths,
      status: 'done',
      errorMessage: '',
      report,
      selectedFindingIds:
        keepSelection && selectedFindingIds.length > 0
          ? selectedFindingIds
          : defaultSelectedFindingIds(report.items, selectDefaultSelectCautionItems(settings), selectAiToolRules(settings)),
      progressPercent: 100,
      scannedFileCount: wholeCount(report.total_file_count),
    };
  };

  // A cancelled or timed-out report keeps nothing of the scan.
  const endedFields = (report: DevelopmentCacheScanReport): ScanFields =>
    report.timed_out ? { ...initialScanFields(), status: 'error', errorMessage: timedOutText() } : initialScanFields();

  const onComplete = (scan: ScanRun, report: unknown) => {
    // A payload that is no report carries nothing to apply; the answer still may.
    if (!isCurrent(scan) || !isReport(report)) return;
    const fields = report.timed_out || report.cancelled ? endedFields(report) : doneFields(scan, report, true);
    scan.batcher.clear();
    set(fields);
    scanRuns.end(scan.run);
  };

  const onProgress = (scan: ScanRun, report: DevelopmentCacheScanProgressPayload | null) => {
    if (!isCurrent(scan) || !report || typeof report !== 'object') return;
    const last = scan.batcher.getPendingPatch() ?? get();
    const now = Date.now();
    if (scan.lastAcceptedAt !== null && !shouldAcceptScanProgress(last, report, now - scan.lastAcceptedAt)) return;
    scan.lastAcceptedAt = now;
    scan.batcher.queue({
      progressPercent: wholePercent(report.progress_percent),
      scannedFileCount: Math.max(last.scannedFileCount, wholeCount(report.scanned_file_count)),
      recentPaths: appendRecentPath(last.recentPaths, report.current_path),
    });
  };

  // Answers `false` when the scan goes on without it (attached, or an answer without a report).
  const onAnswer = (scan: ScanRun, answer: DevelopmentCacheScanResponse | null): boolean => {
    if (!isCurrent(scan)) return true;
    const report = answer?.report;
    // Nothing to apply: the completion event still carries the result.
    if (!isReport(report)) return false;
    const fields = report.timed_out || report.cancelled ? endedFields(report) : doneFields(scan, report, false);
    scan.batcher.clear();
    scanRuns.end(scan.run);
    set(fields);
    return true;
  };

  const onFailure = (scan: ScanRun, failure: unknown): boolean => {
    const text = errorText(failure);
    if (text === SCAN_ALREADY_RUNNING && isCurrent(scan)) {
      // The backend's running scan carries the store from here, through both subscriptions.
      set({ status: 'running', errorMessage: '', report: null, selectedFindingIds: [] });
      return false;
    }
    if (!scan.run.active) return true;
    scanRuns.end(scan.run);
    if (get().status === 'running') set({ ...initialScanFields(), status: 'error', errorMessage: text });
    return true;
  };

  return {
    ...initialScanFields(),

    async runScan(roots, categories) {
      if (get().status === 'running') return;
      const run = scanRuns.start();
      const scan: ScanRun = { run, batcher: createScanProgressBatcher(frames, scanStore), lastAcceptedAt: null };
      run.own(() => scan.batcher.clear());
      set({ ...initialScanFields(), status: 'running', scanStartedAt: Date.now() });

      let finished = true;
      try {
        if (!(await run.listen<DevelopmentCacheScanReport>(SCAN_COMPLETE_EVENT, (report) => onComplete(scan, report)))) return;
        const progressing = await run.listen<DevelopmentCacheScanProgressPayload>(SCAN_PROGRESS_EVENT, (report) =>
          onProgress(scan, report),
        );
        if (!progressing) return;
        const answer = await api.developmentCacheScan({ roots, categories });
        finished = onAnswer(scan, answer);
      } catch (failure) {
        finished = onFailure(scan, failure);
      } finally {
        if (finished) scanRuns.end(run);
      }
    },

    cancelScan() {
      if (get().status !== 'running') return;
      scanRuns.end();
      set(initialScanFields());
      api.cancelDevelopmentCacheScan().catch(() => {
        // The store is idle already; the scan's late answer and events are ignored.
      });
    },

    setSelectedFindingIds: (selectedFindingIds) => set({ selectedFindingIds }),

    clearResults() {
      scanRuns.end();
      set(initialScanFields());
    },

    followRelease(from, end) {
      // A report of a later scan, or none, owes nothing to this release.
      const { status, report, selectedFindingIds } = get();
      if (status !== 'done' || report !== from) return;
      const after = reportAfterRelease(report, selectedFindingIds, end);
      if (after) set(after);
    },
  };
});
