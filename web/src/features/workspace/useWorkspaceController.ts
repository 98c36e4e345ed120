import { useCallback, useMemo } from 'react';
import { useTranslation } from 'react-i18next';
import { useStore } from 'zustand';
import type { Stage, StageProps } from '../../app/StageRenderer';
import { scanStore } from '../../stores/scanStore';
import { buildStageProps } from './buildStageProps';
import { showsWindowToolbar } from './resolveStage';
import { useCleanupFlow } from './useCleanupFlow';
import { useDiskInfo } from './useDiskInfo';
import { useResultSelection } from './useResultSelection';
import { createToggleGroupHandler, useScanController, type ScanController } from './useScanController';
import type { FlowClock } from './useScanFlow';

export interface WorkspaceControllerOptions {
  configLoaded: boolean;
  autoUpdateEnabled: boolean;
  onOpenSettings(tab?: string): void;
  onOpenSystemSettings(): void;
  /** The reveal's time; tests hand in a scripted one. */
  clock?: FlowClock | undefined;
}

/** Everything `WorkspaceView` arranges. */
export interface WorkspaceModel {
  stage: Stage;
  stageProps: StageProps;
  showWindowToolbar: boolean;
  autoUpdateEnabled: boolean;
  hasBlockingScanError: boolean;
  scanErrorMessage: string;
  onOpenRestore(): void;
  onOpenSettings(): void;
  onOpenSystemSettings(): void;
  /** The stage error panel's return: results with a report, else home. */
  onStageErrorBack(): void;
}

export interface WorkspaceController extends WorkspaceModel {
  scan: ScanController;
}

/** Decides the visible stage and prepares every view's inputs from the stores. */
export function useWorkspaceController({
  configLoaded,
  autoUpdateEnabled,
  onOpenSettings,
  onOpenSystemSettings,
  clock,
}: WorkspaceControllerOptions): WorkspaceController {
  const { t } = useTranslation();
  const report = useStore(scanStore, (s) => s.report);
  const scanStartedAt = useStore(scanStore, (s) => s.scanStartedAt);
  const scanErrorMessage = useStore(scanStore, (s) => s.errorMessage);

  const scan = useScanController({ configLoaded, onOpenSettings, clock });
  const disk = useDiskInfo();
  const selection = useResultSelection(scan.shouldPrepareResultData);
  const cleanup = useCleanupFlow(selection.activeSelectedFindingIds);

  const onToggleGroup = useMemo(() => createToggleGroupHandler(selection.selectedFindingSet), [selection.selectedFindingSet]);
  const { markScanHistoryStale, handleReturnToHome, openRestore } = scan;
  const { resetCleanupFlow } = cleanup;

  const onReturnHomeAfterCleanup = useCallback(() => {
    markScanHistoryStale();
    resetCleanupFlow();
    handleReturnToHome();
  }, [markScanHistoryStale, resetCleanupFlow, handleReturnToHome]);

  const onOpenCleanupRestore = useCallback(() => {
    markScanHistoryStale();
    resetCleanupFlow();
    openRestore();
  }, [markScanHistoryStale, resetCleanupFlow, openRestore]);

  const openSettingsOnRules = useCallback(() => onOpenSettings('rules'), [onOpenSettings]);

  const stageProps = buildStageProps({
    statusLabel: t('workspace.scanning.loading'),
    report,
    scanStartedAt,
    disk,
    scan,
    selection,
    cleanupDialog: cleanup.cleanupDialog,
    onToggleGroup,
    onImmediateRelease: cleanup.handleImmediateRelease,
    onCancelCleanup: cleanup.handleCancelCleanup,
    onReturnHomeAfterCleanup,
    onOpenCleanupRestore,
    onOpenSystemSettings,
  });

  return {
    scan,
    stage: scan.stage,
    stageProps,
    showWindowToolbar: showsWindowToolbar(scan.stage),
    autoUpdateEnabled,
    hasBlockingScanError: scan.hasBlockingScanError,
    scanErrorMessage,
    onOpenRestore: openRestore,
    onOpenSettings: openSettingsOnRules,
    onOpenSystemSettings,
    onStageErrorBack: scan.returnToReportOrHome,
  };
}
