import type { StageProps } from '../../app/StageRenderer';
import type { CleanupDialog } from '../../stores/reclaimStore';
import type { DevelopmentCacheScanReport } from '../../lib/types';
import type { DiskInfo } from './useDiskInfo';
import type { ResultSelection } from './useResultSelection';
import type { ScanController } from './useScanController';

export interface StagePropsInputs {
  statusLabel: string;
  report: DevelopmentCacheScanReport | null;
  scanStartedAt: number | null;
  disk: DiskInfo;
  scan: Pick<
    ScanController,
    | 'hasConfiguredRoots'
    | 'hasActiveScanProgress'
    | 'selectedCategories'
    | 'scanDurationSeconds'
    | 'scanHistory'
    | 'scanHistoryLoading'
    | 'scanHistoryErrorMessage'
    | 'onStartScan'
    | 'handleReturnFromScan'
    | 'handleCancelScan'
    | 'handleRestartScan'
    | 'handleReturnToHome'
    | 'handleCloseRestore'
  >;
  selection: Pick<ResultSelection, 'environmentGroups' | 'selectedFindingSet' | 'selectedBytes' | 'visibleBytes'>;
  cleanupDialog: CleanupDialog;
  onToggleGroup(ids: readonly string[]): void;
  onImmediateRelease(): void;
  onCancelCleanup(): void;
  onReturnHomeAfterCleanup(): void;
  onOpenCleanupRestore(): void;
  onOpenSystemSettings(): void;
}

const noFailures: DevelopmentCacheScanReport['failures'] = [];

// Counts from outside are shown as given when they are usable numbers, else as 0.
const count = (value: number | undefined) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

/** The inputs of every stage view, from the controller's parts. */
export function buildStageProps(inputs: StagePropsInputs): StageProps {
  const { report, disk, scan, selection } = inputs;
  return {
    idleProps: {
      diskInfo: disk.diskInfo,
      diskErrorMessage: disk.diskErrorMessage,
      diskInfoLoading: disk.diskInfoLoading,
      hasConfiguredRoots: scan.hasConfiguredRoots,
      scanRunning: scan.hasActiveScanProgress,
      onStartScan: scan.onStartScan,
    },
    scanningProps: {
      statusLabel: inputs.statusLabel,
      selectedCategories: scan.selectedCategories,
      scanStartedAt: inputs.scanStartedAt,
      onBack: scan.handleReturnFromScan,
      onCancel: scan.handleCancelScan,
    },
    resultsProps: {
      environmentGroups: selection.environmentGroups,
      selectedFindingSet: selection.selectedFindingSet,
      totalBytes: selection.visibleBytes,
      selectedBytes: selection.selectedBytes,
      scannedPathCount: count(report?.scanned_path_count),
      failedPathCount: count(report?.failed_path_count),
      skippedPathCount: count(report?.skipped_path_count),
      scanDurationSeconds: scan.scanDurationSeconds,
      scanFailures: report?.failures ?? noFailures,
      scanHistory: scan.scanHistory,
      scanHistoryLoading: scan.scanHistoryLoading,
      scanHistoryErrorMessage: scan.scanHistoryErrorMessage,
      cleanupDialog: inputs.cleanupDialog,
      onCancelCleanup: inputs.onCancelCleanup,
      onImmediateRelease: inputs.onImmediateRelease,
      onOpenCleanupRestore: inputs.onOpenCleanupRestore,
      onOpenSystemSettings: inputs.onOpenSystemSettings,
      onReturnHomeAfterCleanup: inputs.onReturnHomeAfterCleanup,
      onToggleGroup: inputs.onToggleGroup,
      onRestartScan: scan.handleRestartScan,
      onBack: scan.handleReturnToHome,
    },
    restoreProps: { onBack: scan.handleCloseRestore },
  };
}
