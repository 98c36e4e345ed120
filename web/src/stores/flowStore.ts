// The workspace's flow: where the user has asked to be, a running scan left
// for home, the reveal of a finished scan, and what the stage views read
// beside the scan: the home volume's overview, the results' scan history and
// the Full Disk Access answer. Views read it through selectors and call its
// actions; a workspace runs one session of it (`startFlowSession`) from its
// mount to its unmount, and each session starts afresh.
import { create } from 'zustand';
import { api } from '../lib/api';
import { needsFullDiskAccess } from '../lib/developmentCategories';
import { errorText } from '../lib/errors';
import { toggleSelection } from '../lib/grouping';
import { RunSlot } from '../lib/run';
import type { DiskOverviewResponse, ScheduledScanHistoryEntry } from '../lib/types';
import { reclaimStore } from './reclaimStore';
import { learnPlatform } from './platformStore';
import { restoreStore } from './restoreStore';
import { selectionOf } from './resultSelection';
import { scanStore, type ScanStatus } from './scanStore';
import { selectEnabledDevelopmentCategories, selectProjectRoots, settingsStore } from './settingsStore';

/** Where the user has asked to be; the visible stage follows from it and the scan store. */
export type FlowStage = 'home' | 'scanning' | 'results' | 'restore';

/** The view the workspace shows. */
export type Stage = 'idle' | 'scanning' | 'results' | 'restore';

/** The earliest a finished scan's results show, counted from its start. */
export const REVEAL_AFTER_MS = 1800;

/** Time as the reveal sees it; tests hand in a scripted one. */
export interface FlowClock {
  now(): number;
  /** Runs `task` once after `ms`; the returned function drops it. */
  after(ms: number, task: () => void): () => void;
}

export const systemClock: FlowClock = {
  now: () => Date.now(),
  after: (ms, task) => {
    const id = setTimeout(task, ms);
    return () => clearTimeout(id);
  },
};

/** What is left of the reveal wait; a start time that cannot be read waits for nothing. */
export function remainingRevealMs(now: number, scanStartedAt: number | null): number {
  if (scanStartedAt === null) return 0;
  const left = REVEAL_AFTER_MS - (now - scanStartedAt);
  return Number.isFinite(left) ? Math.min(REVEAL_AFTER_MS, Math.max(0, left)) : 0;
}

export interface StageInputs {
  flowStage: FlowStage;
  shouldShowScanningStage: boolean;
  hasReport: boolean;
}

/** The visible stage; the first rule that matches wins. */
export function resolveStage({ flowStage, shouldShowScanningStage, hasReport }: StageInputs): Stage {
  if (flowStage === 'restore') return 'restore';
  if (shouldShowScanningStage) return 'scanning';
  if (flowStage === 'home') return 'idle';
  return hasReport ? 'results' : 'idle';
}

/** The toolbar belongs to the home and scanning stages only. */
export function showsWindowToolbar(stage: Stage): boolean {
  return stage === 'idle' || stage === 'scanning';
}

/** What the workspace's surroundings lend the flow's actions. */
export interface FlowHost {
  /** The settings have been read once: a scan may start. */
  configLoaded: boolean;
  openSettings(tab: string): void;
  openSystemSettings(): void;
}

export interface DiskInfo {
  diskInfo: DiskOverviewResponse | null;
  diskErrorMessage: string;
  diskInfoLoading: boolean;
}

export interface FlowFields {
  flowStage: FlowStage;
  /** A running scan the user left for home. */
  hideRunningScan: boolean;
  /** The finished scan's wait is over: its results may show. */
  scanResultReady: boolean;
  fullDiskAccessGranted: boolean;
  disk: DiskInfo;
  scanHistory: readonly ScheduledScanHistoryEntry[];
  scanHistoryLoading: boolean;
  scanHistoryErrorMessage: string;
  // Stale marks count up; the history is loaded when the last finished read
  // began at the current count, so a mark made during a read is not lost.
  historyGeneration: number;
  historyLoadedGeneration: number;
}

export interface FlowActions {
  /** The home view's start button: shows a running scan, starts one, or opens the settings without roots. */
  startScan(): void;
  /** Clears the report, the release and the history, then scans again (home when a scan cannot start). */
  restartScan(): void;
  /** Leaves the scanning stage for home; the scan keeps running. */
  hideScan(): void;
  /** Stops the scan and goes home at once. */
  cancelScan(): void;
  returnToHome(): void;
  /** Opens the Restore Center and lists the restore area at once. */
  openRestore(): void;
  closeRestore(): void;
  /** Results with a report, else home: where the stage error panel and the Restore Center lead back. */
  returnToReportOrHome(): void;
  /** The results' toggle over the visible selection, written into the scan store. */
  toggleFindings(ids: readonly string[]): void;
  /** Moves the visible selection to the restore area; nothing without one. */
  release(): void;
  cancelRelease(): void;
  returnHomeAfterRelease(): void;
  openRestoreAfterRelease(): void;
  openSettings(): void;
  openSystemSettings(): void;
}

export type FlowState = FlowFields & FlowActions;

const initialFlowFields = (): FlowFields => ({
  flowStage: 'home',
  hideRunningScan: false,
  scanResultReady: false,
  fullDiskAccessGranted: false,
  disk: { diskInfo: null, diskErrorMessage: '', diskInfoLoading: true },
  scanHistory: [],
  scanHistoryLoading: false,
  scanHistoryErrorMessage: '',
  historyGeneration: 0,
  historyLoadedGeneration: -1,
});

/** What the stage follows of the scan store. */
export interface ScanView {
  status: ScanStatus;
  hasReport: boolean;
}

/** Whether the scanning stage shows: a scan running and not hidden, or a finished one still waiting for its reveal. */
export function showsScanningStage(flow: FlowFields, scan: ScanView): boolean {
  if (flow.hideRunningScan) return false;
  if (scan.status === 'running') return true;
  return flow.flowStage === 'scanning' && scan.hasReport && !flow.scanResultReady;
}

export function stageOf(flow: FlowFields, scan: ScanView): Stage {
  return resolveStage({ flowStage: flow.flowStage, shouldShowScanningStage: showsScanningStage(flow, scan), hasReport: scan.hasReport });
}

// One session at a time, the workspace's mount; answers and waits of an
// ended session change nothing.
let session: object | null = null;
let host: FlowHost = { configLoaded: false, openSettings: () => undefined, openSystemSettings: () => undefined };
let clock: FlowClock = systemClock;
let dropReveal: (() => void) | null = null;

/** The roots and categories a scan covers, as the settings hold them now. */
function scanScope() {
  const settings = settingsStore.getState();
  return { roots: selectProjectRoots(settings), categories: selectEnabledDevelopmentCategories(settings) };
}

/** Whether a scan may start now: settings read, roots and categories, no scan running, access where a category needs it. */
export function canStartScan(): boolean {
  const { roots, categories } = scanScope();
  const { status } = scanStore.getState();
  const needsAccess = !flowStore.getState().fullDiskAccessGranted && categories.some(needsFullDiskAccess);
  return host.configLoaded && roots.length > 0 && categories.length > 0 && status !== 'running' && !needsAccess;
}

const stale = (s: FlowFields) => ({ historyGeneration: s.historyGeneration + 1 });

function visibleSelection() {
  const { report, selectedFindingIds } = scanStore.getState();
  return selectionOf(report, scanScope().categories, selectedFindingIds);
}

export const flowStore = create<FlowState>()((set, get) => {
  const runScan = () => {
    const { roots, categories } = scanScope();
    void scanStore.getState().runScan(roots, categories);
  };
  const begin = { hideRunningScan: false, scanResultReady: false, flowStage: 'scanning' as const };

  return {
    ...initialFlowFields(),

    startScan() {
      const { status } = scanStore.getState();
      const { roots } = scanScope();
      if (status === 'running') set({ hideRunningScan: false, flowStage: 'scanning' });
      else if (roots.length === 0) host.openSettings('rules');
      else if (canStartScan()) {
        reclaimStore.getState().reset();
        set((s) => ({ ...stale(s), ...begin }));
        runScan();
      }
    },

    restartScan() {
      const can = canStartScan();
      scanStore.getState().clearResults();
      restoreStore.getState().reset();
      reclaimStore.getState().reset();
      set((s) => ({ scanHistory: [], ...stale(s), ...begin, ...(can ? {} : { flowStage: 'home' as const }) }));
      if (can) runScan();
    },

    hideScan: () => set({ hideRunningScan: true, flowStage: 'home' }),

    cancelScan() {
      scanStore.getState().cancelScan();
      set({ hideRunningScan: false, scanResultReady: false, flowStage: 'home' });
    },

    returnToHome() {
      set({ flowStage: 'home' });
      restoreStore.getState().reset();
    },

    openRestore() {
      set({ flowStage: 'restore' });
      void restoreStore.getState().fetchList();
    },

    closeRestore() {
      restoreStore.getState().reset();
      get().returnToReportOrHome();
    },

    returnToReportOrHome: () => set({ flowStage: scanStore.getState().report ? 'results' : 'home' }),

    toggleFindings(ids) {
      const { selectedFindingIds, setSelectedFindingIds } = scanStore.getState();
      setSelectedFindingIds(toggleSelection(selectedFindingIds, visibleSelection().selectedFindingSet, ids));
    },

    release() {
      const ids = visibleSelection().activeSelectedFindingIds;
      if (ids.length === 0) return;
      const reclaim = reclaimStore.getState();
      reclaim.reset();
      void reclaim.runApply([...ids], 'MoveToTrash');
    },

    cancelRelease: () => void reclaimStore.getState().cancelApply(),

    returnHomeAfterRelease() {
      set(stale);
      reclaimStore.getState().reset();
      get().returnToHome();
    },

    openRestoreAfterRelease() {
      set(stale);
      reclaimStore.getState().reset();
      get().openRestore();
    },

    openSettings: () => host.openSettings('rules'),
    openSystemSettings: () => host.openSystemSettings(),
  };
});

/**
 * Where a workspace mounted over a finished scan opens: where its reveal puts
 * it. Starting at home instead would show the home view and fade it out first.
 */
function initialFlowStage(now: number): FlowStage {
  const { report, status, scanStartedAt } = scanStore.getState();
  if (!report || status !== 'done') return 'home';
  return remainingRevealMs(now, scanStartedAt) === 0 ? 'results' : 'scanning';
}

/**
 * Puts the flow back to a workspace's start, for the first render of a new
 * mount: nothing hidden, nothing revealed, on the stage the held scan puts it.
 */
export function resetFlow(time: FlowClock = systemClock): void {
  clock = time;
  flowStore.setState({ ...initialFlowFields(), flowStage: initialFlowStage(time.now()) });
}

/** Lends the flow's actions what the workspace's surroundings hold now. */
export function setFlowHost(next: FlowHost): void {
  host = next;
}

/** Runs a finished scan's reveal: its results at once, or the scanning stage until its wait is over. */
function reveal(onMount: boolean) {
  dropReveal?.();
  dropReveal = null;
  const { report, status, scanStartedAt } = scanStore.getState();
  if (!report || status !== 'done') return;
  const wait = remainingRevealMs(clock.now(), scanStartedAt);
  // A workspace that has just opened on these results reads its history
  // afresh anyway; marking it stale now would only read it twice.
  flowStore.setState((s) => ({
    hideRunningScan: false,
    ...(onMount ? {} : stale(s)),
    ...(wait === 0 ? { scanResultReady: true, flowStage: 'results' as const } : { scanResultReady: false, flowStage: 'scanning' as const }),
  }));
  if (wait > 0) {
    dropReveal = clock.after(wait, () => {
      dropReveal = null;
      flowStore.setState({ scanResultReady: true, flowStage: 'results' });
    });
  }
}

/** Reads the history when the results are entered with a report and it is not loaded at the current mark. */
function readHistoryIfDue() {
  const own = session;
  const f = flowStore.getState();
  if (!own || !scanStore.getState().report || f.flowStage !== 'results') return;
  if (f.scanHistoryLoading || f.historyLoadedGeneration === f.historyGeneration) return;
  const readFor = f.historyGeneration;
  flowStore.setState({ scanHistoryLoading: true, scanHistoryErrorMessage: '' });
  api
    .scheduledScanHistory()
    .then(
      (answer) => {
        if (session === own) flowStore.setState({ scanHistory: Array.isArray(answer?.entries) ? answer.entries : [] });
      },
      (error: unknown) => {
        if (session === own) flowStore.setState({ scanHistoryErrorMessage: errorText(error) });
      },
    )
    .finally(() => {
      if (session === own) flowStore.setState({ historyLoadedGeneration: readFor, scanHistoryLoading: false });
    });
}

/** The home volume's overview, once per session: no retry, no refresh. */
function readDisk(own: object) {
  api.diskOverview().then(
    (diskInfo) => {
      if (session === own) flowStore.setState({ disk: { diskInfo: diskInfo ?? null, diskErrorMessage: '', diskInfoLoading: false } });
    },
    (error: unknown) => {
      if (session !== own) return;
      flowStore.setState((s) => ({ disk: { ...s.disk, diskErrorMessage: errorText(error), diskInfoLoading: false } }));
    },
  );
}

/**
 * Starts a session of the flow over the state `resetFlow` left: follows the
 * scan store (the reveal, a hidden scan that ends), reads the disk once and
 * the history when due, and asks for Full Disk Access now and on every focus
 * of the window, taking only the newest answer (the first also tells the
 * platform store the system). The returned function ends
 * the session: its wait is dropped, its late answers change nothing.
 */
export function startFlowSession(): () => void {
  const own = {};
  session = own;
  // Each question is a run of its own: a newer one, or the session's end, drops its answer.
  const questions = new RunSlot();
  const askAccess = () => {
    const asked = api.fullDiskAccessStatus();
    // The system the answer names is the page's, not the session's: taken even after the session ended.
    void asked.then(learnPlatform, () => undefined);
    void questions
      .start()
      .call(asked)
      .then((outcome) => {
        if (outcome) flowStore.setState({ fullDiskAccessGranted: outcome.ok && outcome.value?.granted === true });
      });
  };

  const stopScan = scanStore.subscribe((scan, before) => {
    // Only a running scan can be hidden.
    if (scan.status !== 'running' && flowStore.getState().hideRunningScan) flowStore.setState({ hideRunningScan: false });
    if (scan.report !== before.report || scan.status !== before.status || scan.scanStartedAt !== before.scanStartedAt) {
      reveal(false);
    }
    readHistoryIfDue();
  });
  const stopFlow = flowStore.subscribe(readHistoryIfDue);
  reveal(true);
  readHistoryIfDue();
  readDisk(own);
  askAccess();
  window.addEventListener('focus', askAccess);

  return () => {
    if (session === own) session = null;
    dropReveal?.();
    dropReveal = null;
    stopScan();
    stopFlow();
    questions.end();
    window.removeEventListener('focus', askAccess);
  };
}
