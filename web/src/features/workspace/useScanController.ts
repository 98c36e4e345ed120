import { useCallback, useEffect, useState } from 'react';
import { useStore } from 'zustand';
import type { Stage } from '../../app/StageRenderer';
import { api } from '../../lib/api';
import { needsFullDiskAccess } from '../../lib/developmentCategories';
import { RunSlot } from '../../lib/run';
import { toggleSelection } from '../../lib/grouping';
import type { DevelopmentCacheCategory } from '../../lib/types';
import { restoreStore } from '../../stores/restoreStore';
import { scanStore } from '../../stores/scanStore';
import { selectEnabledDevelopmentCategories, selectProjectRoots, settingsStore } from '../../stores/settingsStore';
import { resetCleanupFlow } from './useCleanupFlow';
import { resolveStage, type FlowStage } from './resolveStage';
import { remainingRevealMs, systemClock, useScanFlow, type FlowClock } from './useScanFlow';
import { useScanHistory, type ScanHistory } from './useScanHistory';

/**
 * The last answer of `full_disk_access_status`, asked on mount and on every
 * focus of the window; a failure counts as not granted, and only the newest
 * question's answer is taken.
 */
export function useFullDiskAccess(): boolean {
  const [granted, setGranted] = useState(false);
  useEffect(() => {
    // Each question is a run of its own: a newer one, or the unmount, drops its answer.
    const questions = new RunSlot();
    const ask = () => {
      void questions
        .start()
        .call(api.fullDiskAccessStatus())
        .then((outcome) => {
          if (outcome) setGranted(outcome.ok && outcome.value?.granted === true);
        });
    };
    ask();
    window.addEventListener('focus', ask);
    return () => {
      questions.end();
      window.removeEventListener('focus', ask);
    };
  }, []);
  return granted;
}

/** The results view's toggle over `selectedFindingSet`, written into the scan store. */
export function createToggleGroupHandler(selectedFindingSet: ReadonlySet<string>): (ids: readonly string[]) => void {
  return (ids) => {
    const { selectedFindingIds, setSelectedFindingIds } = scanStore.getState();
    setSelectedFindingIds(toggleSelection(selectedFindingIds, selectedFindingSet, ids));
  };
}

/**
 * Where a workspace mounted over a finished scan opens: where its reveal puts
 * it. Starting at home instead would show the home view and fade it out first.
 */
function initialFlowStage(now: number): FlowStage {
  const { report, status, scanStartedAt } = scanStore.getState();
  if (!report || status !== 'done') return 'home';
  return remainingRevealMs(now, scanStartedAt) === 0 ? 'results' : 'scanning';
}

export interface ScanControllerOptions {
  configLoaded: boolean;
  onOpenSettings(tab?: string): void;
  clock?: FlowClock | undefined;
}

export interface ScanController extends ScanHistory {
  flowStage: FlowStage;
  stage: Stage;
  hasReport: boolean;
  hasActiveScanProgress: boolean;
  hideRunningScan: boolean;
  scanResultReady: boolean;
  fullDiskAccessGranted: boolean;
  shouldShowScanningStage: boolean;
  shouldPrepareResultData: boolean;
  scanDurationSeconds: number;
  selectedCategories: readonly DevelopmentCacheCategory[];
  hasConfiguredRoots: boolean;
  needsFullDiskAccessAuthorization: boolean;
  canScan: boolean;
  hasBlockingScanError: boolean;
  onStartScan(): void;
  handleStartScan(): void;
  handleRestartScan(): void;
  handleReturnFromScan(): void;
  handleCancelScan(): void;
  handleReturnToHome(): void;
  openRestore(): void;
  handleCloseRestore(): void;
  /** Results with a report, else home: where the stage error panel and the Restore Center lead back. */
  returnToReportOrHome(): void;
}

export function useScanController({ configLoaded, onOpenSettings, clock }: ScanControllerOptions): ScanController {
  const [flowStage, setFlowStage] = useState<FlowStage>(() => initialFlowStage((clock ?? systemClock).now()));
  const status = useStore(scanStore, (s) => s.status);
  const report = useStore(scanStore, (s) => s.report);
  const roots = useStore(settingsStore, selectProjectRoots);
  const selectedCategories = useStore(settingsStore, selectEnabledDevelopmentCategories);
  const runScan = useStore(scanStore, (s) => s.runScan);
  const cancelScan = useStore(scanStore, (s) => s.cancelScan);
  const clearResults = useStore(scanStore, (s) => s.clearResults);

  const history = useScanHistory(flowStage, report !== null);
  const { markScanHistoryStale, clearScanHistory } = history;
  const flow = useScanFlow({ setFlowStage, markScanHistoryStale, clock });
  const { beginScanFlow, showRunningScan, hideScanToHome, endScanFlow } = flow;
  const fullDiskAccessGranted = useFullDiskAccess();

  const hasReport = report !== null;
  const hasActiveScanProgress = status === 'running';
  const shouldShowScanningStage =
    !flow.hideRunningScan && (hasActiveScanProgress || (flowStage === 'scanning' && hasReport && !flow.scanResultReady));
  const shouldPrepareResultData = hasReport && !shouldShowScanningStage && flowStage !== 'home' && flowStage !== 'restore';
  const hasConfiguredRoots = roots.length > 0;
  const needsFullDiskAccessAuthorization = !fullDiskAccessGranted && selectedCategories.some(needsFullDiskAccess);
  const canScan =
    configLoaded &&
    hasConfiguredRoots &&
    selectedCategories.length > 0 &&
    !hasActiveScanProgress &&
    !needsFullDiskAccessAuthorization;
  const hasBlockingScanError = status === 'error' && !hasReport;
  const stage = resolveStage({ flowStage, shouldShowScanningStage, hasReport });

  const handleStartScan = useCallback(() => {
    if (!canScan) return;
    resetCleanupFlow();
    markScanHistoryStale();
    beginScanFlow();
    void runScan(roots, selectedCategories);
  }, [canScan, markScanHistoryStale, beginScanFlow, runScan, roots, selectedCategories]);

  const onStartScan = useCallback(() => {
    if (hasActiveScanProgress) showRunningScan();
    else if (hasConfiguredRoots) handleStartScan();
    else onOpenSettings('rules');
  }, [hasActiveScanProgress, hasConfiguredRoots, showRunningScan, handleStartScan, onOpenSettings]);

  const handleRestartScan = useCallback(() => {
    clearResults();
    restoreStore.getState().reset();
    resetCleanupFlow();
    clearScanHistory();
    beginScanFlow();
    if (canScan) void runScan(roots, selectedCategories);
    else setFlowStage('home');
  }, [clearResults, clearScanHistory, beginScanFlow, canScan, runScan, roots, selectedCategories]);

  const handleCancelScan = useCallback(() => {
    cancelScan();
    endScanFlow();
  }, [cancelScan, endScanFlow]);

  const handleReturnToHome = useCallback(() => {
    setFlowStage('home');
    restoreStore.getState().reset();
  }, []);

  const openRestore = useCallback(() => setFlowStage('restore'), []);

  const returnToReportOrHome = useCallback(() => setFlowStage(hasReport ? 'results' : 'home'), [hasReport]);

  const handleCloseRestore = useCallback(() => {
    restoreStore.getState().reset();
    returnToReportOrHome();
  }, [returnToReportOrHome]);

  return {
    ...history,
    flowStage,
    stage,
    hasReport,
    hasActiveScanProgress,
    hideRunningScan: flow.hideRunningScan,
    scanResultReady: flow.scanResultReady,
    fullDiskAccessGranted,
    shouldShowScanningStage,
    shouldPrepareResultData,
    scanDurationSeconds: flow.scanDurationSeconds,
    selectedCategories,
    hasConfiguredRoots,
    needsFullDiskAccessAuthorization,
    canScan,
    hasBlockingScanError,
    onStartScan,
    handleStartScan,
    handleRestartScan,
    handleReturnFromScan: hideScanToHome,
    handleCancelScan,
    handleReturnToHome,
    openRestore,
    handleCloseRestore,
    returnToReportOrHome,
  };
}
